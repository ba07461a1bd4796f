// The stream of snapshots that the store crash test's child installs: each
// seq gives one distinct text, of a size that varies from a few bytes to
// about 200 kB so that kills land inside writes of every length.
#pragma once

#include <cstdint>
#include <string>

namespace netfilter::testing {

inline std::string crashSnapshot(std::int64_t seq) {
  const std::size_t pad = static_cast<std::size_t>(seq * 7919 % 200000);
  const std::string s = std::to_string(seq);
  return R"({"v":1,"seq":)" + s + R"(,"rules":[{"id":"r)" + s + R"(","hosts":["h)" + s + R"(.example"]}],"pad":")" +
         std::string(pad, static_cast<char>('a' + seq % 26)) + "\"}";
}

}  // namespace netfilter::testing
