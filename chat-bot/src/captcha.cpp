/*
 * Rates how risky an account looks and makes the challenges that tell people from bots. The rating
 * adds up points and compares them with a configured threshold. A challenge is either a small sum
 * as text or a random code drawn as a picture: background noise first, then rotated letters, then
 * lines across them, encoded as PNG. The random choices come from one generator per thread.
 * Answers are brought to one form before hashing, so they can be compared by digest.
 */
#include "zavelo_vozudida/captcha.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <openssl/rand.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "text.hpp"

// Mark the start and end of the bundled font in memory; the distance between them is its size in
// bytes. FreeType reads the font in place, so the data must stay there while a face is open.
extern "C" const unsigned char zavelo_vozudida_font_begin[];
extern "C" const unsigned char zavelo_vozudida_font_end[];

namespace zavelo_vozudida::captcha {
namespace {

[[noreturn]] void invariant(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A per-thread source of unpredictable numbers: OpenSSL's DRBG, which is seeded and reseeded
// from the operating system, read in blocks. A member who watches many challenges must not be
// able to work out the next code or question.
class Rng {
public:
    uint64_t next() {
        if (pos_ == buf_.size()) refill();
        return buf_[pos_++];
    }
    // Uniform integer in [lo, hi], without modulo bias.
    int64_t range(int64_t lo, int64_t hi) {
        std::uniform_int_distribution<int64_t> d(lo, hi);
        return d(*this);
    }
    double real(double lo, double hi) {
        std::uniform_real_distribution<double> d(lo, hi);
        return d(*this);
    }
    using result_type = uint64_t;
    // These limits, together with result_type and the call operator, are what the standard
    // distributions need from a generator. They must match next(), which uses all 64 bits.
    static constexpr uint64_t min() { return 0; }
    static constexpr uint64_t max() { return ~uint64_t{0}; }
    uint64_t operator()() { return next(); }

private:
    // Fetches 2048 bytes at once. A failure ends the program, since going on would hand out old or
    // zeroed numbers.
    void refill() {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(buf_.data()), static_cast<int>(sizeof(buf_))) != 1)
            invariant("the system random generator failed");
        pos_ = 0;
    }
    std::array<uint64_t, 256> buf_{};
    // Starts at the end of the buffer, so the first next() fills it before a number is handed out.
    size_t pos_ = buf_.size();
};

// Each thread has its own generator, so no lock is needed; the reference must not be passed to
// another thread.
Rng& rng() {
    thread_local Rng r;
    return r;
}

struct Rgba {
    std::vector<float> px;  // r, g, b, a in [0, 1] (colour not premultiplied)
    int w, h;
    Rgba(int w_, int h_) : px(static_cast<size_t>(w_) * h_ * 4, 0.f), w(w_), h(h_) {}
    // Has no bounds check, so callers test x and y first. In a tile 56 wide, pixel (1, 2) starts
    // at float 452.
    float* at(int x, int y) { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
};

// Points outside the image are dropped, so the line drawing can cross an edge without checks of
// its own.
void put(std::vector<uint8_t>& rgb, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
    size_t i = (static_cast<size_t>(y) * kWidth + x) * 3;
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
}

// Draws a line in integers, both ends included. err balances the two axes, and e2 is taken once so
// that both tests see the same value. From (0, 0) to (2, 1) it paints (0, 0), (1, 1) and (2, 1).
void bresenham(std::vector<uint8_t>& rgb, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
    int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
        put(rgb, x0, y0, r, g, b);
        if (x0 == x1 && y0 == y1) break;
        int e2 = 2 * err;
        if (e2 >= dy) { err += dy; x0 += sx; }
        if (e2 <= dx) { err += dx; y0 += sy; }
    }
}

// Bilinear rotation about (cx, cy); samples from outside the tile are transparent.
Rgba rotate(Rgba& src, double angle, double cx, double cy) {
    Rgba out(src.w, src.h);
    double c = std::cos(angle), s = std::sin(angle);
    auto sample = [&](int x, int y, int ch) -> float {
        if (x < 0 || y < 0 || x >= src.w || y >= src.h) return 0.f;
        return src.at(x, y)[ch];
    };
    for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
            // Inverse mapping: where did this output pixel come from?
            double dx = x - cx, dy = y - cy;
            double sxf = c * dx + s * dy + cx, syf = -s * dx + c * dy + cy;
            int x0 = static_cast<int>(std::floor(sxf)), y0 = static_cast<int>(std::floor(syf));
            double fx = sxf - x0, fy = syf - y0;
            float w00 = static_cast<float>((1 - fx) * (1 - fy)), w10 = static_cast<float>(fx * (1 - fy));
            float w01 = static_cast<float>((1 - fx) * fy), w11 = static_cast<float>(fx * fy);
            float a = w00 * sample(x0, y0, 3) + w10 * sample(x0 + 1, y0, 3) + w01 * sample(x0, y0 + 1, 3) +
                      w11 * sample(x0 + 1, y0 + 1, 3);
            float* o = out.at(x, y);
            if (a <= 0.f) continue;
            for (int ch = 0; ch < 3; ++ch) {
                // Colour is weighted by alpha here and divided by it below. Otherwise the black
                // stored in transparent pixels would darken the letter's edge: halfway between an
                // opaque blue pixel and an empty one, the result is the same blue at alpha 0.5.
                float premul = w00 * sample(x0, y0, ch) * sample(x0, y0, 3) +
                               w10 * sample(x0 + 1, y0, ch) * sample(x0 + 1, y0, 3) +
                               w01 * sample(x0, y0 + 1, ch) * sample(x0, y0 + 1, 3) +
                               w11 * sample(x0 + 1, y0 + 1, ch) * sample(x0 + 1, y0 + 1, 3);
                o[ch] = premul / a;
            }
            o[3] = a;
        }
    }
    return out;
}

// Lays src over dst with both alphas counted, because neighbouring tiles overlap and the pixel
// below may already hold part of a letter. Skipping a zero alpha avoids a division by zero.
void blend_over(Rgba& dst, Rgba& src, int left, int top) {
    for (int y = 0; y < src.h; ++y) {
        for (int x = 0; x < src.w; ++x) {
            int dx = left + x, dy = top + y;
            if (dx < 0 || dy < 0 || dx >= dst.w || dy >= dst.h) continue;
            float* s = src.at(x, y);
            float* d = dst.at(dx, dy);
            float a = s[3] + d[3] * (1 - s[3]);
            if (a <= 0.f) continue;
            for (int ch = 0; ch < 3; ++ch) d[ch] = (s[ch] * s[3] + d[ch] * d[3] * (1 - s[3])) / a;
            d[3] = a;
        }
    }
}

void png_write_to_string(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), len);
}

}  // namespace

RiskAssessment assess_risk(const chat::User& user, std::optional<int64_t> join_time, int64_t failed_recent, int64_t now,
                           const config::Config& settings) {
    RiskAssessment r;
    auto add = [&](std::string reason, int64_t points) {
        r.reasons.push_back(std::move(reason));
        r.score += points;
    };
    // A Discord id carries its creation time above the low 22 bits, in milliseconds since
    // Discord's own epoch. Adding that epoch and dividing by 1000 gives Unix seconds.
    int64_t created = static_cast<int64_t>(((user.id >> 22) + static_cast<uint64_t>(kDiscordEpochMs)) / 1000);
    int64_t age = now - created;
    // At most one age band applies. An account 3 days old without an avatar scores 25 + 20 = 45 so
    // far.
    if (age < 86400) add("account_age<1d", 40);
    else if (age < 604800) add("account_age<7d", 25);
    else if (age < 2592000) add("account_age<30d", 10);
    if (!user.avatar) add("no_avatar", 20);
    if (failed_recent > 2) add("failed_attempts>=3", 25);
    else if (failed_recent > 0) add("failed_attempts>=1", 10);
    if (join_time && now - *join_time < 600) add("joined<10min", 10);
    std::string name = text::lower(user.name);
    if (name.find("admin") != std::string::npos || name.find("official") != std::string::npos ||
        name.find("support") != std::string::npos)
        add("suspicious_username", 10);
    r.needs_captcha = r.score >= settings.captcha_risk_threshold;
    return r;
}

SimpleChallenge simple_challenge() {
    Rng& g = rng();
    int64_t a = g.range(2, 19), b = g.range(2, 19);
    switch (g.range(0, 2)) {
        case 0: return {std::to_string(a) + " + " + std::to_string(b) + " = ?", std::to_string(a + b)};
        case 1: {
            // The larger number goes first, so the answer is never negative: 7 and 12 give "12 - 7
            // = ?" with the answer 5.
            int64_t hi = std::max(a, b), lo = std::min(a, b);
            return {std::to_string(hi) + " - " + std::to_string(lo) + " = ?", std::to_string(hi - lo)};
        }
        default: {
            int64_t c = g.range(2, 9), d = g.range(2, 9);
            return {std::to_string(c) + " x " + std::to_string(d) + " = ?", std::to_string(c * d)};
        }
    }
}

ImageChallenge image_captcha() {
    Rng& g = rng();
    ImageChallenge out;
    // Picks among the first 32 characters of kAlphabet, which must be at least that long.
    for (int i = 0; i < 5; ++i) out.code += kAlphabet[static_cast<size_t>(g.range(0, 31))];

    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 11, rgb[i + 1] = 14, rgb[i + 2] = 19;
    for (int i = 0; i < 260; ++i) {
        int x = static_cast<int>(g.range(0, kWidth - 1));
        int y = static_cast<int>(g.range(0, kHeight - 1));
        auto v = static_cast<uint8_t>(g.range(0, 69));
        put(rgb, x, y, static_cast<uint8_t>(40 + v), static_cast<uint8_t>(40 + v), static_cast<uint8_t>(50 + v));
    }
    for (int i = 0; i < 4; ++i) {
        int x0 = static_cast<int>(g.range(0, kWidth - 1)), y0 = static_cast<int>(g.range(0, kHeight - 1));
        int x1 = static_cast<int>(g.range(0, kWidth - 1)), y1 = static_cast<int>(g.range(0, kHeight - 1));
        bresenham(rgb, x0, y0, x1, y1, 110, 118, 135);
    }

    // Library and face are made anew in each call, so threads share no FreeType state. The face is
    // closed before the library that owns it.
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0 ||
        FT_New_Memory_Face(lib, zavelo_vozudida_font_begin,
                           static_cast<FT_Long>(zavelo_vozudida_font_end - zavelo_vozudida_font_begin), 0, &face) != 0)
        invariant("bundled font must parse");

    Rgba layer(kWidth, kHeight);
    for (int i = 0; i < 5; ++i) {
        Rgba tile(56, 72);
        double size = g.real(38.0, 46.0);
        // FreeType takes sizes in 1/64 point, and at 72 dpi a point is one pixel: a size of 40.0
        // is passed as 2560.
        FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(size * 64), 72, 72);
        if (FT_Load_Char(face, static_cast<FT_ULong>(out.code[static_cast<size_t>(i)]), FT_LOAD_RENDER) == 0) {
            FT_GlyphSlot slot = face->glyph;
            // The text position is the top-left corner of the line box: the baseline sits one ascent below it.
            int ascent = static_cast<int>(std::lround(face->size->metrics.ascender / 64.0));
            int ox = 6 + slot->bitmap_left, oy = 8 + ascent - slot->bitmap_top;
            for (unsigned row = 0; row < slot->bitmap.rows; ++row) {
                for (unsigned col = 0; col < slot->bitmap.width; ++col) {
                    int x = ox + static_cast<int>(col), y = oy + static_cast<int>(row);
                    if (x < 0 || y < 0 || x >= tile.w || y >= tile.h) continue;
                    uint8_t cov = slot->bitmap.buffer[row * static_cast<unsigned>(slot->bitmap.pitch) + col];
                    float* p = tile.at(x, y);
                    p[0] = 92 / 255.f, p[1] = 201 / 255.f, p[2] = 255 / 255.f, p[3] = cov / 255.f;
                }
            }
        }
        double angle = g.real(-0.45, 0.45);
        Rgba rotated = rotate(tile, angle, 28.0, 36.0);
        int top = 6 + static_cast<int>(g.range(0, 9));
        // Letters start 48 pixels apart on tiles 56 wide, so neighbours share 8 columns.
        blend_over(layer, rotated, 14 + 48 * i, top);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);

    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            float* p = layer.at(x, y);
            if (p[3] * 255.f < 0.5f) continue;  // alpha 0 after rounding to 8 bits
            auto to8 = [](float v) { return static_cast<uint8_t>(std::clamp(std::lround(v * 255.f), 0L, 255L)); };
            put(rgb, x, y, to8(p[0]), to8(p[1]), to8(p[2]));
        }
    }

    // Draws two jagged lines over the letters. Each point wavers around base, not around the point
    // before it, so a line does not drift. x runs 32, 65, 97 and so on to 260, as 32.5 * j is cut
    // to whole pixels.
    for (int k = 0; k < 2; ++k) {
        int base = 10 + static_cast<int>(g.range(0, 69));
        int px = 0, py = base;
        for (int j = 1; j <= 8; ++j) {
            double jitter = g.real(-9.0, 9.0);
            int nx = static_cast<int>(32.5 * j), ny = static_cast<int>(base + jitter);
            bresenham(rgb, px, py, nx, ny, 70, 130, 170);
            px = nx, py = ny;
        }
    }
    out.png = encode_png(rgb, kWidth, kHeight);
    return out;
}

std::string encode_png(const std::vector<uint8_t>& rgb, int width, int height) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (png == nullptr || info == nullptr) invariant("png encoding of an in-memory image cannot fail");
    // libpng reports an error by jumping back to this point with a non-zero value, so it must be
    // set before the writing calls below.
    if (setjmp(png_jmpbuf(png))) invariant("png encoding of an in-memory image cannot fail");
    png_set_write_fn(png, &out, png_write_to_string, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Trimming and upper case make " ab3k " and "AB3K" give the same digest, so case and outer blanks
// do not matter when answers are compared.
std::string hash_answer(std::string_view t) { return text::sha256_hex(text::upper(text::trim(t))); }

}  // namespace zavelo_vozudida::captcha
