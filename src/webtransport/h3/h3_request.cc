#include "h3_request.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace lunvo::webtransport::h3 {
namespace {

// RFC 9110 §5.1 and RFC 9114 §4.2: a field name is a token, and in
// HTTP/3 it is lowercase.
bool IsFieldNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 9110 §5.5 and RFC 9114 §4.2 and §10.3: a value with NUL, CR or LF
// is malformed. Such a value would otherwise travel on, byte for byte, to
// whoever reads the request.
bool IsFieldValueSafe(std::string_view value) {
  return value.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

Result<Request> ParseRequest(std::vector<Header> headers) {
  static constexpr std::array<std::string_view, 5> kNames{":method", ":scheme", ":authority",
                                                          ":path", ":protocol"};
  Request req;
  std::string path;
  const std::array<std::string*, 5> fields{&req.method, &req.scheme, &req.authority, &path,
                                           &req.protocol};
  std::array<bool, 5> seen{};
  bool regular_seen = false;
  for (auto& [name, value] : headers) {
    if (!IsFieldValueSafe(value)) return Fail("NUL, CR or LF in the value of " + name);
    if (!name.empty() && name[0] == ':') {
      const auto i = static_cast<std::size_t>(
          std::find(kNames.begin(), kNames.end(), name) - kNames.begin());
      if (i == kNames.size()) return Fail("unknown pseudo-header " + name);
      // A repeat is malformed even when the first value was empty.
      if (seen[i]) return Fail("repeated pseudo-header " + name);
      if (regular_seen) return Fail("pseudo-header after a regular field");
      seen[i] = true;
      *fields[i] = std::move(value);
      continue;
    }
    regular_seen = true;
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsFieldNameChar)) {
      return Fail("malformed field name");
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  const bool connect = req.method == "CONNECT";
  if (req.method.empty()) return Fail("no :method");
  if (connect) {
    if (req.authority.empty()) return Fail("CONNECT without :authority");
  } else {
    if (req.scheme.empty() || path.empty()) return Fail("no :scheme or :path");
    if (!req.protocol.empty()) return Fail(":protocol outside CONNECT");
  }
  const auto q = path.find('?');
  req.path = path.substr(0, q);
  if (q != std::string::npos) req.query = path.substr(q + 1);
  return req;
}

}  // namespace lunvo::webtransport::h3
