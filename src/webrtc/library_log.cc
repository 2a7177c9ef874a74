#include "library_log.h"

#include <regex>

#include "route_diagnostics.h"

namespace lunvo {
namespace {

// IPv4 with an optional hidden last part; IPv6 with "::" or at least three
// colons (so "0:1:0"-like object tags are left alone), with hidden parts.
// Never destroyed: the stack's threads may still log while the process
// exits, after the destructors of function-local statics have run.
const std::regex& AddressPattern() {
  static const std::regex* re = new std::regex(
      R"((\b\d{1,3}\.\d{1,3}\.\d{1,3}\.(?:\d{1,3}|x)\b))"
      R"(|((?:[0-9A-Fa-f]{1,4}|x)?(?:::?(?:[0-9A-Fa-f]{1,4}|x)){3,7}(?:::)?)"
      R"(|(?:[0-9A-Fa-f]{1,4}|x)?::(?:[0-9A-Fa-f]{1,4}|x)?(?::(?:[0-9A-Fa-f]{1,4}|x))*))",
      std::regex::optimize);
  return *re;
}

std::string ClassOf(std::string match) {
  // A hidden part still leaves the class readable from the rest.
  for (std::size_t i = 0; i < match.size(); ++i) {
    if (match[i] == 'x') match[i] = '0';
  }
  const std::string_view label = addressClass(match);
  std::string out;
  out.reserve(label.size() + 2);
  out.push_back('<');
  out.append(label);
  out.push_back('>');
  return out;
}

}  // namespace

std::string ScrubAddresses(std::string_view line) {
  std::string out;
  const std::string text(line);
  auto it = std::sregex_iterator(text.begin(), text.end(), AddressPattern());
  std::size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::string found = m.str();
    // Plain "::" or tags without any hex digit are not addresses.
    if (found.find_first_of("0123456789abcdefABCDEF") == std::string::npos) continue;
    out.append(text, last, static_cast<std::size_t>(m.position()) - last);
    out += ClassOf(found);
    last = static_cast<std::size_t>(m.position() + m.length());
  }
  out.append(text, last, std::string::npos);
  return out;
}

}  // namespace lunvo
