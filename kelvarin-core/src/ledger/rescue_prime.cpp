#include "kelvarin_core/rescue.hpp"

namespace kelvarin_core::rescue {

namespace {

using u128 = unsigned __int128;

constexpr std::string_view MALFORMED_DIGEST = "malformed stark digest";
constexpr std::string_view DIGEST_OUT_OF_RANGE = "stark digest element out of field range";

constexpr uint64_t MDS_ROW[WIDTH] = {7, 23, 8, 26, 13, 10, 9, 7, 6, 22, 21, 8};
// The inverse of 7 modulo p - 1.
constexpr uint64_t INV_ALPHA = 10540996611094048183ULL;

constexpr uint64_t ARK1[ROUNDS][WIDTH] = {
    {13917550007135091859ULL, 16002276252647722320ULL, 4729924423368391595ULL, 10059693067827680263ULL,
     9804807372516189948ULL, 15666751576116384237ULL, 10150587679474953119ULL, 13627942357577414247ULL,
     2323786301545403792ULL, 615170742765998613ULL, 8870655212817778103ULL, 10534167191270683080ULL},
    {14572151513649018290ULL, 9445470642301863087ULL, 6565801926598404534ULL, 12667566692985038975ULL,
     7193782419267459720ULL, 11874811971940314298ULL, 17906868010477466257ULL, 1237247437760523561ULL,
     6829882458376718831ULL, 2140011966759485221ULL, 1624379354686052121ULL, 50954653459374206ULL},
    {16288075653722020941ULL, 13294924199301620952ULL, 13370596140726871456ULL, 611533288599636281ULL,
     12865221627554828747ULL, 12269498015480242943ULL, 8230863118714645896ULL, 13466591048726906480ULL,
     10176988631229240256ULL, 14951460136371189405ULL, 5882405912332577353ULL, 18125144098115032453ULL},
    {6076976409066920174ULL, 7466617867456719866ULL, 5509452692963105675ULL, 14692460717212261752ULL,
     12980373618703329746ULL, 1361187191725412610ULL, 6093955025012408881ULL, 5110883082899748359ULL,
     8578179704817414083ULL, 9311749071195681469ULL, 16965242536774914613ULL, 5747454353875601040ULL},
    {13684212076160345083ULL, 19445754899749561ULL, 16618768069125744845ULL, 278225951958825090ULL,
     4997246680116830377ULL, 782614868534172852ULL, 16423767594935000044ULL, 9990984633405879434ULL,
     16757120847103156641ULL, 2103861168279461168ULL, 16018697163142305052ULL, 6479823382130993799ULL},
    {13957683526597936825ULL, 9702819874074407511ULL, 18357323897135139931ULL, 3029452444431245019ULL,
     1809322684009991117ULL, 12459356450895788575ULL, 11985094908667810946ULL, 12868806590346066108ULL,
     7872185587893926881ULL, 10694372443883124306ULL, 8644995046789277522ULL, 1422920069067375692ULL},
    {17619517835351328008ULL, 6173683530634627901ULL, 15061027706054897896ULL, 4503753322633415655ULL,
     11538516425871008333ULL, 12777459872202073891ULL, 17842814708228807409ULL, 13441695826912633916ULL,
     5950710620243434509ULL, 17040450522225825296ULL, 8787650312632423701ULL, 7431110942091427450ULL},
};

constexpr uint64_t ARK2[ROUNDS][WIDTH] = {
    {7989257206380839449ULL, 8639509123020237648ULL, 6488561830509603695ULL, 5519169995467998761ULL,
     2972173318556248829ULL, 14899875358187389787ULL, 14160104549881494022ULL, 5969738169680657501ULL,
     5116050734813646528ULL, 12120002089437618419ULL, 17404470791907152876ULL, 2718166276419445724ULL},
    {2485377440770793394ULL, 14358936485713564605ULL, 3327012975585973824ULL, 6001912612374303716ULL,
     17419159457659073951ULL, 11810720562576658327ULL, 14802512641816370470ULL, 751963320628219432ULL,
     9410455736958787393ULL, 16405548341306967018ULL, 6867376949398252373ULL, 13982182448213113532ULL},
    {10436926105997283389ULL, 13237521312283579132ULL, 668335841375552722ULL, 2385521647573044240ULL,
     3874694023045931809ULL, 12952434030222726182ULL, 1972984540857058687ULL, 14000313505684510403ULL,
     976377933822676506ULL, 8407002393718726702ULL, 338785660775650958ULL, 4208211193539481671ULL},
    {2284392243703840734ULL, 4500504737691218932ULL, 3976085877224857941ULL, 2603294837319327956ULL,
     5760259105023371034ULL, 2911579958858769248ULL, 18415938932239013434ULL, 7063156700464743997ULL,
     16626114991069403630ULL, 163485390956217960ULL, 11596043559919659130ULL, 2976841507452846995ULL},
    {15090073748392700862ULL, 3496786927732034743ULL, 8646735362535504000ULL, 2460088694130347125ULL,
     3944675034557577794ULL, 14781700518249159275ULL, 2857749437648203959ULL, 8505429584078195973ULL,
     18008150643764164736ULL, 720176627102578275ULL, 7038653538629322181ULL, 8849746187975356582ULL},
    {17427790390280348710ULL, 1159544160012040055ULL, 17946663256456930598ULL, 6338793524502945410ULL,
     17715539080731926288ULL, 4208940652334891422ULL, 12386490721239135719ULL, 10010817080957769535ULL,
     5566101162185411405ULL, 12520146553271266365ULL, 4972547404153988943ULL, 5597076522138709717ULL},
    {18338863478027005376ULL, 115128380230345639ULL, 4427489889653730058ULL, 10890727269603281956ULL,
     7094492770210294530ULL, 7345573238864544283ULL, 6834103517673002336ULL, 14002814950696095900ULL,
     15939230865809555943ULL, 12717309295554119359ULL, 4130723396860574906ULL, 7706153020203677238ULL},
};

uint64_t canon(uint64_t x) { return x >= P ? x - P : x; }

uint64_t add(uint64_t a, uint64_t b) {
    // a, b < p: a + b < 2p, which may wrap 64 bits.
    u128 s = u128(a) + b;
    return s >= P ? uint64_t(s - P) : uint64_t(s);
}

uint64_t reduce(u128 x) { return uint64_t(x % P); }

uint64_t mul(uint64_t a, uint64_t b) { return reduce(u128(a) * b); }

uint64_t pow(uint64_t base, uint64_t e) {
    uint64_t r = 1;
    while (e) {
        if (e & 1) r = mul(r, base);
        base = mul(base, base);
        e >>= 1;
    }
    return r;
}

uint64_t pow7(uint64_t x) {
    uint64_t x2 = mul(x, x);
    uint64_t x4 = mul(x2, x2);
    return mul(mul(x4, x2), x);
}

}  // namespace

const std::array<State, ROUNDS>& ark1() {
    static const std::array<State, ROUNDS> table = [] {
        std::array<State, ROUNDS> t{};
        for (size_t r = 0; r < ROUNDS; ++r)
            for (size_t i = 0; i < WIDTH; ++i) t[r][i] = ARK1[r][i];
        return t;
    }();
    return table;
}

const std::array<State, ROUNDS>& ark2() {
    static const std::array<State, ROUNDS> table = [] {
        std::array<State, ROUNDS> t{};
        for (size_t r = 0; r < ROUNDS; ++r)
            for (size_t i = 0; i < WIDTH; ++i) t[r][i] = ARK2[r][i];
        return t;
    }();
    return table;
}

const State& mds_first_row() {
    static const State row = [] {
        State r{};
        for (size_t i = 0; i < WIDTH; ++i) r[i] = MDS_ROW[i];
        return r;
    }();
    return row;
}

State mds(const State& s) {
    State out{};
    for (size_t i = 0; i < WIDTH; ++i) {
        u128 acc = 0;
        for (size_t j = 0; j < WIDTH; ++j) acc += u128(MDS_ROW[(j + WIDTH - i) % WIDTH]) * s[j];
        out[i] = reduce(acc);
    }
    return out;
}

State apply_permutation(State s) {
    for (auto& x : s) x = canon(x);
    for (size_t r = 0; r < ROUNDS; ++r) {
        for (auto& x : s) x = pow7(x);
        s = mds(s);
        for (size_t i = 0; i < WIDTH; ++i) s[i] = add(s[i], ARK1[r][i]);
        for (auto& x : s) x = pow(x, INV_ALPHA);
        s = mds(s);
        for (size_t i = 0; i < WIDTH; ++i) s[i] = add(s[i], ARK2[r][i]);
    }
    return s;
}

Digest hash_elements(std::span<const uint64_t> values) {
    State s{};
    s[0] = values.size();
    size_t pos = 0;
    for (uint64_t v : values) {
        s[CAPACITY + pos] = add(s[CAPACITY + pos], canon(v));
        if (++pos == RATE) {
            s = apply_permutation(s);
            pos = 0;
        }
    }
    if (pos != 0) s = apply_permutation(s);
    return {s[4], s[5], s[6], s[7]};
}

Digest hash_pair(const Digest& l, const Digest& r) {
    const uint64_t v[8] = {l[0], l[1], l[2], l[3], r[0], r[1], r[2], r[3]};
    return hash_elements(v);
}

std::string digest_hex(const Digest& d) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(64, '0');
    for (size_t k = 0; k < 4; ++k)
        for (size_t i = 0; i < 16; ++i) out[k * 16 + i] = HEX[(d[k] >> (60 - 4 * i)) & 0xF];
    return out;
}

Result<Digest> digest_from_hex(std::string_view text) {
    if (text.size() != 64) return err(MALFORMED_DIGEST);
    Digest d{};
    for (size_t k = 0; k < 4; ++k) {
        uint64_t v = 0;
        for (size_t i = 0; i < 16; ++i) {
            char c = text[k * 16 + i];
            uint64_t nib;
            if (c >= '0' && c <= '9') nib = uint64_t(c - '0');
            else if (c >= 'a' && c <= 'f') nib = uint64_t(c - 'a' + 10);
            else return err(MALFORMED_DIGEST);
            v = (v << 4) | nib;
        }
        d[k] = v;
    }
    for (uint64_t v : d)
        if (v >= P) return err(DIGEST_OUT_OF_RANGE);
    return d;
}

std::vector<Digest> zero_roots(size_t depth) {
    std::vector<Digest> z;
    z.reserve(depth + 1);
    const uint64_t zero[1] = {0};
    z.push_back(hash_elements(zero));
    for (size_t i = 1; i <= depth; ++i) z.push_back(hash_pair(z.back(), z.back()));
    return z;
}

}  // namespace kelvarin_core::rescue
