// Feeds arbitrary request lines to the decoder, id_of_line and the reply
// encoder. Every reply must be one line of valid JSON carrying the id the
// request loop would give it, and times must read back exactly.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "request_format.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("check failed: %s\n", what);
    std::abort();
  }
}

// The reply must parse as JSON and hold what was put in.
void check_reply(const voicellm::Response& r) {
  const std::string line = voicellm::reply_line(r);
  check(line.find('\n') == std::string::npos, "reply is one line");
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  check(!j.is_discarded() && j.is_object(), "reply is a JSON object");
  check(j.contains("id") && j["id"].is_number_unsigned() && j["id"].get<uint64_t>() == r.id, "reply id");
  if (!voicellm::encode_response(r)) return;  // the fallback line holds only id, text and error
  check(j["text"].get<std::string>() == r.text, "text survives");
  check(r.error ? j["error"].get<std::string>() == *r.error : j["error"].is_null(), "error survives");
  const double times[] = {r.loadMs, r.promptMs, r.genMs};
  const char* keys[] = {"loadMs", "promptMs", "genMs"};
  for (int k = 0; k < 3; ++k) {
    const nlohmann::json& v = j[keys[k]];
    if (!std::isfinite(times[k])) {
      check(v.is_null(), "non-finite time is null");
      continue;
    }
    check(v.is_number_float(), "time is a float");
    const double back = v.get<double>();
    check(std::memcmp(&back, &times[k], sizeof back) == 0, "time reads back exactly");
  }
  check(j["promptTokens"].get<uint32_t>() == r.promptTokens && j["genTokens"].get<uint32_t>() == r.genTokens,
        "token counts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // Request lines never hold a line feed.
  line = line.substr(0, line.find('\n'));

  const voicellm::DecodeResult decoded = voicellm::decode_request(line);
  const uint64_t id = voicellm::id_of_line(line);

  voicellm::Response r;
  if (decoded) {
    const voicellm::Request& q = *decoded.request;
    r.id = q.id;
    r.text = q.user;
    if (!q.system.empty()) r.error = q.system;
    r.loadMs = q.temperature;
    r.promptTokens = q.maxTokens;
    r.genTokens = q.seed;
  } else {
    check(!decoded.error.empty(), "a failure has a text");
    check(decoded.error.find(" at line 1 column ") != std::string::npos, "error has a position");
    r.id = id;
    r.error = "bad request: " + decoded.error;
  }
  // Arbitrary bit patterns as times, to cover every layout of a double.
  if (size >= 16) {
    std::memcpy(&r.promptMs, data + size - 16, 8);
    std::memcpy(&r.genMs, data + size - 8, 8);
  }
  check_reply(r);
  return 0;
}
