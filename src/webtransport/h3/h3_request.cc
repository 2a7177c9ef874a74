#include "h3_request.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace lunvo::webtransport::h3 {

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
    if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) {
          return std::isupper(static_cast<unsigned char>(c)) || c == ':';
        })) {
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
