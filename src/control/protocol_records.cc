#include "protocol_records.h"

#include <cstring>
#include <exception>
#include <limits>
#include <msgpack.hpp>
#include <tuple>
#include <type_traits>

#include "utf8.h"

namespace lunvo::control {
namespace {

// ---- Field tables ----------------------------------------------------------

enum class Presence { kAlways, kOmitEmpty };

template <typename R, typename T>
struct Field {
  std::string_view key;
  T R::*member;
  Presence presence = Presence::kAlways;
};
template <typename R, typename T>
Field(std::string_view, T R::*, Presence) -> Field<R, T>;
template <typename R, typename T>
Field(std::string_view, T R::*) -> Field<R, T>;

constexpr auto kOmit = Presence::kOmitEmpty;

template <typename R>
struct Fields;

template <>
struct Fields<ICEServerConfig> {
  static constexpr auto value = std::make_tuple(
      Field{"urls", &ICEServerConfig::urls}, Field{"username", &ICEServerConfig::username, kOmit},
      Field{"credential", &ICEServerConfig::credential, kOmit});
};
template <>
struct Fields<ConnectPayload> {
  static constexpr auto value =
      std::make_tuple(Field{"connectionId", &ConnectPayload::connection_id},
                      Field{"initiator", &ConnectPayload::initiator},
                      Field{"iceServers", &ConnectPayload::ice_servers, kOmit});
};
template <>
struct Fields<DisconnectPayload> {
  static constexpr auto value =
      std::make_tuple(Field{"connectionId", &DisconnectPayload::connection_id});
};
template <>
struct Fields<WTAdmitPayload> {
  static constexpr auto value =
      std::make_tuple(Field{"connectionId", &WTAdmitPayload::connection_id});
};
template <>
struct Fields<SignalPayload> {
  static constexpr auto value = std::make_tuple(
      Field{"connectionId", &SignalPayload::connection_id},
      Field{"signalType", &SignalPayload::signal_type}, Field{"data", &SignalPayload::data});
};
template <>
struct Fields<StatusPayload> {
  static constexpr auto value = std::make_tuple(
      Field{"connectionId", &StatusPayload::connection_id}, Field{"status", &StatusPayload::status},
      Field{"error", &StatusPayload::error, kOmit});
};
template <>
struct Fields<ConfigPayload> {
  static constexpr auto value = std::make_tuple(Field{"iceServers", &ConfigPayload::ice_servers});
};
template <>
struct Fields<FlowPayload> {
  static constexpr auto value = std::make_tuple(Field{"connectionId", &FlowPayload::connection_id},
                                                Field{"paused", &FlowPayload::paused});
};
template <>
struct Fields<WTStartPayload> {
  static constexpr auto value = std::make_tuple(Field{"port", &WTStartPayload::port},
                                                Field{"keyPath", &WTStartPayload::key_path},
                                                Field{"host", &WTStartPayload::host, kOmit});
};
template <>
struct Fields<WTStatePayload> {
  static constexpr auto value = std::make_tuple(Field{"listening", &WTStatePayload::listening},
                                                Field{"port", &WTStatePayload::port, kOmit},
                                                Field{"hashes", &WTStatePayload::hashes, kOmit},
                                                Field{"error", &WTStatePayload::error, kOmit});
};
template <>
struct Fields<WTSessionPayload> {
  static constexpr auto value =
      std::make_tuple(Field{"connectionId", &WTSessionPayload::connection_id},
                      Field{"remoteAddr", &WTSessionPayload::remote_addr},
                      Field{"origin", &WTSessionPayload::origin, kOmit});
};
template <>
struct Fields<AuthPayload> {
  static constexpr auto value = std::make_tuple(Field{"token", &AuthPayload::token});
};
template <>
struct Fields<AuthResultPayload> {
  static constexpr auto value = std::make_tuple(Field{"success", &AuthResultPayload::success},
                                                Field{"error", &AuthResultPayload::error, kOmit});
};

template <typename T>
concept Record = requires {
  Fields<T>::value;
};

// ---- Encoding --------------------------------------------------------------

struct VecStream {
  std::vector<std::uint8_t>* out;
  void write(const char* p, std::size_t n) { out->insert(out->end(), p, p + n); }
};
using Packer = msgpack::packer<VecStream>;

// A MessagePack text must be UTF-8, and a host's decoder refuses one that
// is not. Texts can carry what browsers and peers sent (an Origin, a
// library's error text), so an invalid byte is written as U+FFFD rather
// than passed on.
void Pack(Packer& pk, const std::string& s) {
  if (!IsValidUtf8(s)) {
    const std::string valid = ToValidUtf8(s);
    pk.pack_str(static_cast<std::uint32_t>(valid.size()));
    pk.pack_str_body(valid.data(), static_cast<std::uint32_t>(valid.size()));
    return;
  }
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}
void Pack(Packer& pk, bool b) { b ? pk.pack_true() : pk.pack_false(); }
void Pack(Packer& pk, std::int64_t v) {
  // Non-negative values take the positive fixint or unsigned forms.
  if (v >= 0) {
    pk.pack_uint64(static_cast<std::uint64_t>(v));
  } else {
    pk.pack_int64(v);
  }
}
// Always the float form of the value's width (0xca and 4 bytes, 0xcb and
// 8): the library's pack_float and pack_double write a float with an
// integral value as an integer, which would turn a float into an integer
// on the way through. The body call appends the bytes as they are.
template <typename F>
void PackFloat(Packer& pk, F value) {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  Bits bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char buf[1 + sizeof bits];
  buf[0] = static_cast<char>(sizeof(F) == 4 ? 0xca : 0xcb);
  for (std::size_t i = 0; i < sizeof bits; ++i) {
    buf[1 + i] = static_cast<char>(bits >> (8 * (sizeof bits - 1 - i)));
  }
  pk.pack_bin_body(buf, sizeof buf);
}

void Pack(Packer& pk, const MsgValue& v);
template <Record R>
void Pack(Packer& pk, const R& r);
template <typename T>
void Pack(Packer& pk, const std::vector<T>& list) {
  pk.pack_array(static_cast<std::uint32_t>(list.size()));
  for (const T& x : list) Pack(pk, x);
}

void Pack(Packer& pk, const MsgValue& value) {
  std::visit(
      [&pk](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          pk.pack_nil();
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                             std::is_same_v<T, std::string>) {
          Pack(pk, x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          pk.pack_uint64(x);
        } else if constexpr (std::is_same_v<T, double>) {
          PackFloat(pk, x);
        } else if constexpr (std::is_same_v<T, float>) {
          PackFloat(pk, x);
        } else if constexpr (std::is_same_v<T, MsgFixUint16>) {
          pk.pack_fix_uint16(x.value);
        } else if constexpr (std::is_same_v<T, MsgBinary>) {
          pk.pack_bin(static_cast<std::uint32_t>(x.bytes.size()));
          pk.pack_bin_body(reinterpret_cast<const char*>(x.bytes.data()),
                           static_cast<std::uint32_t>(x.bytes.size()));
        } else if constexpr (std::is_same_v<T, MsgList>) {
          Pack(pk, x);
        } else {  // MsgMap
          pk.pack_map(static_cast<std::uint32_t>(x.size()));
          for (const auto& [k, v] : x) {
            Pack(pk, k);
            Pack(pk, v);
          }
        }
      },
      value.v);
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, MsgValue>) {
    return v.is_nil();
  } else {
    return v.empty();
  }
}

template <Record R>
void Pack(Packer& pk, const R& r) {
  std::apply(
      [&](const auto&... f) {
        const std::uint32_t n =
            ((f.presence == Presence::kOmitEmpty && IsEmpty(r.*(f.member)) ? 0u : 1u) + ...);
        pk.pack_map(n);
        auto one = [&](const auto& field) {
          if (field.presence == Presence::kOmitEmpty && IsEmpty(r.*(field.member))) return;
          Pack(pk, std::string(field.key));
          Pack(pk, r.*(field.member));
        };
        (one(f), ...);
      },
      Fields<R>::value);
}

// ---- Decoding --------------------------------------------------------------

std::string_view KindName(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return "nil";
    case msgpack::type::BOOLEAN:
      return "boolean";
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
      return "integer";
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return "float";
    case msgpack::type::STR:
      return "string";
    case msgpack::type::BIN:
      return "binary";
    case msgpack::type::ARRAY:
      return "array";
    case msgpack::type::MAP:
      return "map";
    case msgpack::type::EXT:
      return "extension";
  }
  return "unknown";
}

std::unexpected<Error> WrongKind(std::string_view want, const msgpack::object& o) {
  return Fail("msgpack: cannot decode " + std::string(KindName(o)) + " into " + std::string(want));
}

Status Decode(const msgpack::object& o, std::string& out) {
  if (o.type == msgpack::type::NIL) {
    out.clear();
  } else if (o.type == msgpack::type::STR) {
    out.assign(o.via.str.ptr, o.via.str.size);
  } else if (o.type == msgpack::type::BIN) {
    out.assign(o.via.bin.ptr, o.via.bin.size);
  } else {
    return WrongKind("string", o);
  }
  return {};
}

Status Decode(const msgpack::object& o, bool& out) {
  if (o.type == msgpack::type::NIL) {
    out = false;
  } else if (o.type == msgpack::type::BOOLEAN) {
    out = o.via.boolean;
  } else {
    return WrongKind("boolean", o);
  }
  return {};
}

Status Decode(const msgpack::object& o, std::int64_t& out) {
  if (o.type == msgpack::type::NIL) {
    out = 0;
  } else if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    out = o.via.i64;
  } else if (o.type == msgpack::type::POSITIVE_INTEGER) {
    if (o.via.u64 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail("msgpack: integer " + std::to_string(o.via.u64) + " overflows int64");
    }
    out = static_cast<std::int64_t>(o.via.u64);
  } else {
    return WrongKind("integer", o);
  }
  return {};
}

Status Decode(const msgpack::object& o, MsgValue& out);
template <Record R>
Status Decode(const msgpack::object& o, R& out);

template <typename T>
Status Decode(const msgpack::object& o, std::vector<T>& out) {
  out.clear();
  if (o.type == msgpack::type::NIL) return {};
  if (o.type != msgpack::type::ARRAY) return WrongKind("array", o);
  out.resize(o.via.array.size);
  for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
    if (auto st = Decode(o.via.array.ptr[i], out[i]); !st) return st;
  }
  return {};
}

Status Decode(const msgpack::object& o, MsgValue& out) {
  switch (o.type) {
    case msgpack::type::NIL:
      out = MsgValue();
      return {};
    case msgpack::type::BOOLEAN:
      out = MsgValue(o.via.boolean);
      return {};
    case msgpack::type::POSITIVE_INTEGER:
      if (o.via.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = MsgValue(static_cast<std::int64_t>(o.via.u64));
      } else {
        out = MsgValue(o.via.u64);
      }
      return {};
    case msgpack::type::NEGATIVE_INTEGER:
      out = MsgValue(o.via.i64);
      return {};
    case msgpack::type::FLOAT32:
      out = MsgValue(static_cast<float>(o.via.f64));
      return {};
    case msgpack::type::FLOAT64:
      out = MsgValue(o.via.f64);
      return {};
    case msgpack::type::STR:
      out = MsgValue(std::string(o.via.str.ptr, o.via.str.size));
      return {};
    case msgpack::type::BIN:
      out = MsgValue(
          MsgBinary{{reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr),
                     reinterpret_cast<const std::uint8_t*>(o.via.bin.ptr) + o.via.bin.size}});
      return {};
    case msgpack::type::ARRAY: {
      MsgList list(o.via.array.size);
      for (std::uint32_t i = 0; i < o.via.array.size; ++i) {
        if (auto st = Decode(o.via.array.ptr[i], list[i]); !st) return st;
      }
      out = MsgValue(std::move(list));
      return {};
    }
    case msgpack::type::MAP: {
      MsgMap map(o.via.map.size);
      for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
        const msgpack::object_kv& kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR) {
          return Fail("msgpack: map key must be a string, got " + std::string(KindName(kv.key)));
        }
        map[i].first.assign(kv.key.via.str.ptr, kv.key.via.str.size);
        if (auto st = Decode(kv.val, map[i].second); !st) return st;
      }
      out = MsgValue(std::move(map));
      return {};
    }
    case msgpack::type::EXT:
      break;
  }
  return WrongKind("value", o);
}

template <Record R>
Status Decode(const msgpack::object& o, R& out) {
  out = R{};
  constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Fields<R>::value)>;
  if (o.type == msgpack::type::NIL) return {};
  if (o.type == msgpack::type::ARRAY) {
    const std::uint32_t n = o.via.array.size;
    if (n == 0) return {};
    if (n != kFieldCount) {
      return Fail("msgpack: array of " + std::to_string(n) + " elements for a record of " +
                  std::to_string(kFieldCount) + " fields");
    }
    Status st;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((st = st ? Decode(o.via.array.ptr[i++], out.*(f.member)) : st), ...);
        },
        Fields<R>::value);
    return st;
  }
  if (o.type != msgpack::type::MAP) return WrongKind("map", o);
  for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
    const msgpack::object_kv& kv = o.via.map.ptr[i];
    if (kv.key.type != msgpack::type::STR) {
      return Fail("msgpack: map key must be a string, got " + std::string(KindName(kv.key)));
    }
    const std::string_view key(kv.key.via.str.ptr, kv.key.via.str.size);
    Status st;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            if (st && key == field.key) st = Decode(kv.val, out.*(field.member));
          };
          (one(f), ...);
        },
        Fields<R>::value);
    if (!st) {
      return Fail(
          Error::Wrap("msgpack: field \"" + std::string(key) + "\"", std::move(st.error())));
    }
  }
  return {};
}

constexpr std::size_t kMaxNesting = 64;

// Counts the values of the first value of a payload (map keys included) as
// msgpack::parse meets them, and ends the parse once the count passes the
// budget. The parser reports an array or map at its header, any other value
// once its body is complete.
class ValueCounter : public msgpack::null_visitor {
 public:
  explicit ValueCounter(std::size_t budget) : budget_(budget) {}

  std::size_t count() const { return count_; }
  bool last_was_scalar() const { return last_was_scalar_; }
  bool ran_out() const { return ran_out_; }
  bool malformed() const { return malformed_; }

  bool visit_nil() { return Scalar(); }
  bool visit_boolean(bool) { return Scalar(); }
  bool visit_positive_integer(std::uint64_t) { return Scalar(); }
  bool visit_negative_integer(std::int64_t) { return Scalar(); }
  bool visit_float32(float) { return Scalar(); }
  bool visit_float64(double) { return Scalar(); }
  bool visit_str(const char*, std::uint32_t) { return Scalar(); }
  bool visit_bin(const char*, std::uint32_t) { return Scalar(); }
  bool visit_ext(const char*, std::uint32_t) { return Scalar(); }
  bool start_array(std::uint32_t) { return Container(); }
  bool start_map(std::uint32_t) { return Container(); }
  void parse_error(std::size_t, std::size_t) { malformed_ = true; }
  void insufficient_bytes(std::size_t, std::size_t) { ran_out_ = true; }

 private:
  bool Scalar() {
    last_was_scalar_ = true;
    return ++count_ <= budget_;
  }
  bool Container() {
    last_was_scalar_ = false;
    return ++count_ <= budget_;
  }

  const std::size_t budget_;
  std::size_t count_ = 0;
  bool last_was_scalar_ = false;
  bool ran_out_ = false;
  bool malformed_ = false;
};

// Parses `in` followed by `tail`: a probe of the parser's state where `in`
// ends.
ValueCounter ParseWithTail(std::span<const std::uint8_t> in, std::span<const std::uint8_t> tail,
                           std::size_t budget) {
  std::vector<char> bytes(in.begin(), in.end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  ValueCounter counter(budget);
  std::size_t off = 0;
  msgpack::parse(bytes.data(), bytes.size(), off, counter);
  return counter;
}

// Whether the parser, at the end of `in`, waits for the first byte of a
// value: then the byte 0xc1, which no value starts with, is malformed.
bool AtValueStart(std::span<const std::uint8_t> in, std::size_t budget) {
  static constexpr std::uint8_t kNeverUsed[] = {0xc1};
  return ParseWithTail(in, kNeverUsed, budget).malformed();
}

// Whether the header of the value whose first byte ends `in` is that one
// byte, with at most 31 bytes of body to follow (a fixstr, number or
// fixext): then 32 more bytes complete it as a value other than an array
// or map. A length field would instead read as a length of all ones, which
// no string, binary or extension fills from 32 bytes.
bool OneByteHeaderScalarEnds(std::span<const std::uint8_t> in, std::size_t budget) {
  static constexpr std::uint8_t kOnes[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  ValueCounter probe = ParseWithTail(in, kOnes, budget);
  return probe.count() > budget && probe.last_was_scalar();
}

// Counts the values of the first value in `in` without building anything,
// stopping as soon as the count passes `budget`. A value counts once its
// header is complete, even when the payload ends inside its body.
// Malformed or truncated input ends the count early; the unpacker then
// reports it.
std::size_t CountValues(std::span<const std::uint8_t> in, std::size_t budget) {
  ValueCounter counter(budget);
  std::size_t stop = 0;
  msgpack::parse(reinterpret_cast<const char*>(in.data()), in.size(), stop, counter);
  if (!counter.ran_out() || counter.count() != budget) return counter.count();
  // The payload ends before the first value does, with the budget exactly
  // spent. The parser has consumed `stop` bytes: past a value's end, or
  // into the header or the body of the next. It reports that value only
  // with its body, so look again at where it stopped: the value counts
  // here if its header is complete.
  if (AtValueStart(in.first(stop), budget)) return budget;  // nothing of it is there
  // More than the first byte consumed: its length field was read.
  if (!AtValueStart(in.first(stop - 1), budget)) return budget + 1;
  return OneByteHeaderScalarEnds(in.first(stop), budget) ? budget + 1 : budget;
}

// Unpacks the one value at the start of `payload`; anything after it is
// ignored. The library reports malformed input by exception; it stops here.
template <typename T>
Result<T> UnpackAndDecode(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return Fail("msgpack: empty payload", ErrorCode::kEof);
  const std::size_t budget = DecodeBudget(payload.size());
  if (CountValues(payload, budget) > budget) {
    return Fail("msgpack: more than " + std::to_string(budget) + " values in " +
                std::to_string(payload.size()) + " bytes (decode budget)");
  }
  try {
    // Each element takes at least one byte, so no honest array or map holds
    // more entries than the payload has bytes; the bound keeps a forged
    // count from reserving memory, and the depth bound keeps hostile nesting
    // from exhausting the stack.
    const msgpack::unpack_limit limit(payload.size(), payload.size(), payload.size(),
                                      payload.size(), payload.size(), kMaxNesting);
    std::size_t offset = 0;
    msgpack::object_handle oh = msgpack::unpack(reinterpret_cast<const char*>(payload.data()),
                                                payload.size(), offset, nullptr, nullptr, limit);
    T out{};
    if (auto st = Decode(oh.get(), out); !st) return std::unexpected(std::move(st.error()));
    return out;
  } catch (const msgpack::insufficient_bytes&) {
    return Fail("msgpack: unexpected end of payload", ErrorCode::kUnexpectedEof);
  } catch (const std::exception& e) {
    return Fail(std::string("msgpack: ") + e.what());
  }
}

}  // namespace

template <typename R>
std::vector<std::uint8_t> EncodeRecord(const R& record) {
  std::vector<std::uint8_t> out;
  out.reserve(64);
  VecStream stream{&out};
  Packer pk(stream);
  Pack(pk, record);
  return out;
}

template <typename R>
Result<R> DecodeRecord(std::span<const std::uint8_t> payload) {
  return UnpackAndDecode<R>(payload);
}

std::vector<std::uint8_t> EncodeValue(const MsgValue& value) {
  std::vector<std::uint8_t> out;
  VecStream stream{&out};
  Packer pk(stream);
  Pack(pk, value);
  return out;
}

Result<MsgValue> DecodeValue(std::span<const std::uint8_t> payload) {
  return UnpackAndDecode<MsgValue>(payload);
}

#define LUNVO_RECORD(R)                                                \
  template std::vector<std::uint8_t> EncodeRecord<R>(const R& record); \
  template Result<R> DecodeRecord<R>(std::span<const std::uint8_t> payload);
LUNVO_RECORD(ICEServerConfig)
LUNVO_RECORD(ConnectPayload)
LUNVO_RECORD(DisconnectPayload)
LUNVO_RECORD(WTAdmitPayload)
LUNVO_RECORD(SignalPayload)
LUNVO_RECORD(StatusPayload)
LUNVO_RECORD(ConfigPayload)
LUNVO_RECORD(FlowPayload)
LUNVO_RECORD(WTStartPayload)
LUNVO_RECORD(WTStatePayload)
LUNVO_RECORD(WTSessionPayload)
LUNVO_RECORD(AuthPayload)
LUNVO_RECORD(AuthResultPayload)
#undef LUNVO_RECORD

}  // namespace lunvo::control
