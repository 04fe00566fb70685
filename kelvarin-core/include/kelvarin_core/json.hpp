#pragma once
// The one value type of every chain document and its canonical text.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvarin_core/generic_json.hpp"
#include "kelvarin_core/reject.hpp"

namespace kelvarin_core::json {

using i128 = __int128;
using u128 = unsigned __int128;

class Json;
using List = std::vector<Json>;
// std::less<std::string> compares bytes as unsigned char, which is the canonical key order.
using Object = std::map<std::string, Json, std::less<>>;

struct Null {
    bool operator==(const Null&) const = default;
};

class Json {
public:
    using Variant = std::variant<Null, bool, i128, std::string, List, Object>;

    Json() : v_(Null{}) {}
    Json(Null) : v_(Null{}) {}
    Json(std::nullptr_t) : v_(Null{}) {}
    Json(bool b) : v_(b) {}
    Json(int i) : v_(static_cast<i128>(i)) {}
    Json(long i) : v_(static_cast<i128>(i)) {}
    Json(long long i) : v_(static_cast<i128>(i)) {}
    Json(unsigned i) : v_(static_cast<i128>(i)) {}
    Json(unsigned long i) : v_(static_cast<i128>(i)) {}
    Json(unsigned long long i) : v_(static_cast<i128>(i)) {}
    Json(i128 i) : v_(i) {}
    Json(std::string s) : v_(std::move(s)) {}
    Json(std::string_view s) : v_(std::string(s)) {}
    Json(const char* s) : v_(std::string(s)) {}
    Json(List l) : v_(std::move(l)) {}
    Json(Object o) : v_(std::move(o)) {}

    static Json object() { return Json(Object{}); }
    static Json list() { return Json(List{}); }

    // Reads JSON text strictly (RFC 8259, 127 levels, integers only).
    static Result<Json> parse(std::string_view text);
    static Result<Json> from_generic(const GenericJson& g);
    Result<GenericJson> to_generic() const;

    bool is_null() const { return std::holds_alternative<Null>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<i128>(v_); }
    bool is_str() const { return std::holds_alternative<std::string>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_object() const { return std::holds_alternative<Object>(v_); }

    // Typed access: nullptr when the value is of another variant.
    const bool* as_bool() const { return std::get_if<bool>(&v_); }
    const i128* as_int() const { return std::get_if<i128>(&v_); }
    const std::string* as_str() const { return std::get_if<std::string>(&v_); }
    const List* as_list() const { return std::get_if<List>(&v_); }
    const Object* as_object() const { return std::get_if<Object>(&v_); }
    List* as_list_mut() { return std::get_if<List>(&v_); }
    Object* as_object_mut() { return std::get_if<Object>(&v_); }
    std::string* as_str_mut() { return std::get_if<std::string>(&v_); }

    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }

    // Member lookup: nullptr when not an Object or no such key.
    const Json* get(std::string_view key) const;
    Json* get_mut(std::string_view key);
    // Sets a member, turning Null into an empty Object first; false when not an Object.
    bool set(std::string key, Json value);
    std::optional<std::vector<std::string>> keys() const;
    // True exactly when the value is an Object whose keys are exactly `names`.
    bool key_set_eq(std::initializer_list<std::string_view> names) const;
    bool key_set_eq(std::span<const std::string_view> names) const;

    void write_canonical(std::string& out) const;
    std::string canonical() const;

    bool operator==(const Json& o) const { return v_ == o.v_; }

private:
    Variant v_;
};

// One member handed to canonical_object_parts: text that already is canonical JSON, or a value.
struct CanonPart {
    std::variant<std::string_view, const Json*> part;
    static CanonPart raw(std::string_view bytes) { return CanonPart{bytes}; }
    static CanonPart value(const Json& v) { return CanonPart{&v}; }
};

// Canonical text of the object formed by the parts, or nullopt when two parts share a key.
std::optional<std::string> canonical_object_parts(std::vector<std::pair<std::string, CanonPart>> parts);
// SHA3-256 of that text, hashed as it is written: raw parts (a block's transactions) are not copied.
std::optional<std::array<uint8_t, 32>> sha3_256_canonical_object_parts(
    std::vector<std::pair<std::string, CanonPart>> parts);

// Appends the quoted, ASCII-escaped form of a UTF-8 text as Python's json module writes it.
void write_py_string(std::string_view text, std::string& out);

// Decimal text of a 128-bit integer.
std::string int_to_string(i128 v);
// Parses a decimal integer text (optional leading '-') into 128 bits; nullopt on overflow or junk.
std::optional<i128> parse_i128(std::string_view text);

// SHA3-256 (FIPS 202) on the library's Keccak sponge.
std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
inline std::array<uint8_t, 32> sha3_256(std::string_view data) {
    return sha3_256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
std::string sha3_256_hex(std::span<const uint8_t> data);
// SHA3-256 over text given in pieces.
class Sha3Stream {
public:
    Sha3Stream();
    ~Sha3Stream();
    Sha3Stream(const Sha3Stream&) = delete;
    Sha3Stream& operator=(const Sha3Stream&) = delete;
    void update(std::string_view data);
    std::array<uint8_t, 32> finish();

private:
    void* ctx_;
};
inline std::string sha3_256_hex(std::string_view data) {
    return sha3_256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// Lower-case hex SHA3-256 of the value's canonical text.
std::string digest(const Json& v);

}  // namespace kelvarin_core::json
