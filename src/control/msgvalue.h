// A free-form MessagePack value, as carried in SIGNAL "data". Integers stay
// integers, floats stay floats of their width (32 or 64 bits) and binary
// stays binary; maps keep the order in which their entries arrived.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lunvo::control {

struct MsgValue;

// An unsigned integer written in the fixed 16-bit form whatever its value
// (the "sdpMLineIndex" of local candidates). Decoding never produces it.
struct MsgFixUint16 {
  std::uint16_t value = 0;
  bool operator==(const MsgFixUint16&) const = default;
};

struct MsgBinary {
  std::vector<std::uint8_t> bytes;
  bool operator==(const MsgBinary&) const = default;
};
using MsgList = std::vector<MsgValue>;
using MsgMap = std::vector<std::pair<std::string, MsgValue>>;

struct MsgValue {
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               float, std::string, MsgBinary, MsgList, MsgMap, MsgFixUint16>;
  Storage v;

  MsgValue() = default;
  template <typename T>
  requires std::is_constructible_v<Storage, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, MsgValue>)MsgValue(T&& x)
      : v(std::forward<T>(x)) {}
  MsgValue(const char* s) : v(std::string(s)) {}
  MsgValue(int x) : v(std::int64_t{x}) {}

  bool is_nil() const { return std::holds_alternative<std::monostate>(v); }
  const MsgMap* map() const { return std::get_if<MsgMap>(&v); }
  // The entry of a map value under `key`, or nullptr.
  const MsgValue* find(std::string_view key) const;
  // The text held by this value, or empty when it holds no text.
  std::string_view text() const;

  bool operator==(const MsgValue&) const = default;
};

inline const MsgValue* MsgValue::find(std::string_view key) const {
  if (const MsgMap* m = map()) {
    for (const auto& [k, val] : *m) {
      if (k == key) return &val;
    }
  }
  return nullptr;
}

inline std::string_view MsgValue::text() const {
  const std::string* s = std::get_if<std::string>(&v);
  return s ? std::string_view(*s) : std::string_view();
}

}  // namespace lunvo::control
