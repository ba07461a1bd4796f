/*
 * Builds the token list of a request from the model's chat template, the system text and the
 * user's text. build_prompt gets from prompt_text a text with a placeholder where the user's words
 * belong, cuts it there with split_at_placeholder, and tokenizes the piece before, the user's text
 * and the piece after, in that order. The user's words never pass through the template, so they
 * cannot change how it renders.
 */
#include "prompt.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "lib.h"
#include "utf8_text.h"

namespace voicellm {

namespace {

constexpr std::string_view THINKING_MARKER = "enable_thinking";
constexpr std::string_view CLOSING_THINK_TAG = "</think>";

std::string nul_byte_error(std::size_t position) {
  return "nul byte found in provided data at position: " + std::to_string(position);
}

// The template's rendering of the messages, or nothing when llama.cpp cannot render
// the template or the rendering is not valid UTF-8.
std::optional<std::string> render_template(const std::string& chat_template, const std::string& system) {
  // llama_chat_message holds bare pointers, so this string and `system` must outlive `messages`.
  const std::string placeholder(USER_PLACEHOLDER);
  std::vector<llama_chat_message> messages;
  if (!system.empty()) messages.push_back({"system", system.c_str()});
  messages.push_back({"user", placeholder.c_str()});

  // Sized from the messages alone; a longer rendering gets a second call.
  std::size_t size = 0;
  for (const auto& message : messages) {
    size += std::char_traits<char>::length(message.role) + std::char_traits<char>::length(message.content);
  }
  // The buffer size is handed over as an int32_t, hence the cap.
  size = std::min<std::size_t>(2 * size, INT32_MAX);
  std::vector<char> buffer(size, '\0');

  const auto render = [&] {
    // The `true` asks for the opening of the assistant's turn after the messages, so that
    // generation starts with the answer.
    return llama_chat_apply_template(chat_template.c_str(), messages.data(), messages.size(), true,
                                     buffer.data(), static_cast<int32_t>(buffer.size()));
  };
  int32_t length = render();
  if (length < 0) return std::nullopt;
  // The returned length is the full length of the rendering even when the buffer was too small, so
  // a second call with exactly that size is enough.
  if (static_cast<std::size_t>(length) > buffer.size()) {
    buffer.assign(static_cast<std::size_t>(length), '\0');
    length = render();
    if (length < 0) return std::nullopt;
  }
  // Built from pointer and length because the buffer need not end in a NUL; the min keeps the read
  // inside the buffer.
  std::string text(buffer.data(), std::min(static_cast<std::size_t>(length), buffer.size()));
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Appends the tokens of `text` to `tokens`; false when llama.cpp cannot tokenize it.
bool append_tokens(const llama_vocab* vocab, std::string_view text, bool parse_special,
                   std::vector<llama_token>& tokens) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const std::size_t start = tokens.size();
  // A first guess of one token per byte plus one; the call below reports when it was too small.
  std::size_t room = std::min<std::size_t>(text.size() + 1, INT32_MAX);
  tokens.resize(start + room);
  const auto tokenize = [&] {
    // The `false` keeps llama.cpp from adding BOS or EOS to a piece; build_prompt adds them once
    // for the whole prompt.
    return llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data() + start,
                          static_cast<int32_t>(room), false, parse_special);
  };
  int32_t count = tokenize();
  // A negative count is the room needed, negated: -12 means 12 tokens. INT32_MIN instead means
  // that the count does not fit, so a retry is pointless.
  if (count < 0 && count != INT32_MIN) {
    room = static_cast<std::size_t>(-static_cast<int64_t>(count));
    tokens.resize(start + room);
    count = tokenize();
  }
  if (count < 0) {
    // Gives back the room added above, so that on failure the caller's tokens are as they were.
    tokens.resize(start);
    return false;
  }
  tokens.resize(start + static_cast<std::size_t>(count));
  return true;
}

}  // namespace

Outcome<std::string> prompt_text(const std::optional<std::string>& chat_template, const std::string& system) {
  std::optional<std::string> rendered;
  if (chat_template) {
    // The template and messages reach llama.cpp as C strings, which would end silently at a NUL.
    // Without a template this check is not made.
    if (const auto nul = chat_template->find('\0'); nul != std::string::npos) {
      return Outcome<std::string>::failure("bad chat template: " + nul_byte_error(nul));
    }
    if (const auto nul = system.find('\0'); nul != std::string::npos) {
      return Outcome<std::string>::failure(nul_byte_error(nul));
    }
    rendered = render_template(*chat_template, system);
  }
  std::string text = rendered ? std::move(*rendered) : chatml_prompt(system);

  // The trimmed copy serves the comparison alone; `text` keeps its trailing white space.
  if (chat_template && chat_template->find(THINKING_MARKER) != std::string::npos &&
      !trim_white_space_end(text).ends_with(CLOSING_THINK_TAG)) {
    text += EMPTY_THINK_BLOCK;
  }
  return Outcome<std::string>::success(std::move(text));
}

Outcome<PromptPieces> split_at_placeholder(std::string_view text) {
  const std::size_t at = text.find(USER_PLACEHOLDER);
  if (at == std::string_view::npos) {
    return Outcome<PromptPieces>::failure("chat template omitted the user message");
  }
  // Both pieces are views into `text`, so they are valid only as long as the caller's string.
  const PromptPieces pieces{text.substr(0, at), text.substr(at + USER_PLACEHOLDER.size())};
  if (pieces.after.find(USER_PLACEHOLDER) != std::string_view::npos) {
    return Outcome<PromptPieces>::failure("chat template repeated the user message");
  }
  return Outcome<PromptPieces>::success(pieces);
}

Outcome<PromptTokens> build_prompt(const LoadedModel& slot, const std::string& system, const std::string& user) {
  // Must stay alive to the end of the function: `prompt` and both pieces point into it.
  const Outcome<std::string> text = prompt_text(slot.chat_template, system);
  if (!text.ok()) return Outcome<PromptTokens>::failure(text.error());
  const std::string_view prompt = text.value();

  const llama_vocab* vocab = llama_model_get_vocab(slot.model.get());
  PromptTokens result;
  if (llama_vocab_get_add_bos(vocab)) result.tokens.push_back(llama_vocab_bos(vocab));

  const Outcome<PromptPieces> pieces = split_at_placeholder(prompt);
  if (!pieces.ok()) return Outcome<PromptTokens>::failure(pieces.error());
  const auto [before, after] = pieces.value();

  // Special-token text counts as such only in the template's own pieces; in the
  // user's text it stays plain text.
  bool tokenized = append_tokens(vocab, before, true, result.tokens);
  // Taken between the two template pieces, so it counts BOS and the first piece but nothing of the
  // user's text. If that piece failed, the value is discarded with `result` below.
  result.prefix_length = result.tokens.size();
  tokenized = tokenized && append_tokens(vocab, user, false, result.tokens) &&
              append_tokens(vocab, after, true, result.tokens);
  if (!tokenized) return Outcome<PromptTokens>::failure("could not tokenize the prompt");

  if (llama_vocab_get_add_eos(vocab)) result.tokens.push_back(llama_vocab_eos(vocab));
  // Possible when the pieces and the user's text give no tokens and the model wants neither BOS
  // nor EOS.
  if (result.tokens.empty()) return Outcome<PromptTokens>::failure("empty prompt");
  return Outcome<PromptTokens>::success(std::move(result));
}

}  // namespace voicellm
