/*
 * Checks the way from a system text and a user text to prompt tokens. prompt_text renders the
 * template, or falls back to ChatML, with a placeholder where the user text belongs;
 * split_at_placeholder cuts the result there; build_prompt gives the tokens of the whole prompt
 * and how many of them come before the user text. The first tests compare text only, while
 * BuildPromptTest loads a model because tokens depend on its vocabulary.
 */
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "generation_fixtures.h"
#include "lib.h"
#include "prompt.h"

namespace voicellm {
namespace {

using testing::ChatTemplate;
using testing::ModelFolder;
using testing::TestModelOptions;

// Kept as std::string so that they can be joined to literals with a plus sign.
const std::string PLACEHOLDER(USER_PLACEHOLDER);
const std::string THINK(EMPTY_THINK_BLOCK);

TEST(PromptText, RendersTheTemplateOrFallsBackToChatMl) {
  testing::init_quiet_llama();
  const std::string chatml = testing::chat_template_text(ChatTemplate::chatml);
  const std::string thinking = testing::chat_template_text(ChatTemplate::chatml_thinking);
  const std::string unrenderable = testing::chat_template_text(ChatTemplate::unrenderable_thinking);
  // The length 7 keeps the NUL and what follows it.
  const std::string nul_system("abc\0def", 7);
  // A rendered template and the fallback must agree byte for byte, so most expected texts come
  // from chatml_prompt. Thinking templates have the empty think block added after the opened
  // assistant turn, even when the template cannot be rendered. A NUL in the system text is
  // accepted only without a template.
  const struct {
    const char* name;
    std::optional<std::string> chat_template;
    std::string system;
    std::string expected;
  } cases[] = {
      {"no template, no system", std::nullopt, "",
       "<|im_start|>user\n" + PLACEHOLDER + "<|im_end|>\n<|im_start|>assistant\n"},
      {"no template, system", std::nullopt, "Be brief.", chatml_prompt("Be brief.")},
      {"no template, NUL in system", std::nullopt, nul_system, chatml_prompt(nul_system)},
      // The first buffer (twice the message bytes) is too small here: the second call renders it.
      {"ChatML template, no system", chatml, "", chatml_prompt("")},
      {"ChatML template, system", chatml, "Be brief.", chatml_prompt("Be brief.")},
      {"thinking template", thinking, "Be brief.", chatml_prompt("Be brief.") + THINK},
      {"unrenderable thinking template", unrenderable, "", chatml_prompt("") + THINK},
      {"unrenderable template", std::string("{{ nothing known }}"), "x", chatml_prompt("x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome<std::string> text = prompt_text(c.chat_template, c.system);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(text.value(), c.expected);
  }
}

TEST(PromptText, RefusesNulBytesInTheTemplateAndInTheSystemTextWithATemplate) {
  testing::init_quiet_llama();
  // Positions count from 0, so the NUL after "abc" is at 3.
  EXPECT_EQ(prompt_text(std::string("abc\0def", 7), "x").error(),
            "bad chat template: nul byte found in provided data at position: 3");
  // The template's NUL is reported before the system text's.
  EXPECT_EQ(prompt_text(std::string("\0", 1), std::string("ab\0", 3)).error(),
            "bad chat template: nul byte found in provided data at position: 0");
  // A NUL in the system text gives the same message without the words about the template, which
  // tells the two sources apart.
  EXPECT_EQ(prompt_text(testing::chat_template_text(ChatTemplate::chatml), std::string("abc\0def", 7)).error(),
            "nul byte found in provided data at position: 3");
}

TEST(SplitAtPlaceholder, NeedsExactlyOnePlaceholder) {
  // The placeholder itself belongs to neither piece.
  const std::string text = "a" + PLACEHOLDER + "b";
  const Outcome<PromptPieces> once = split_at_placeholder(text);
  ASSERT_TRUE(once.ok());
  EXPECT_EQ(once.value().before, "a");
  EXPECT_EQ(once.value().after, "b");
  EXPECT_EQ(split_at_placeholder("a b").error(), "chat template omitted the user message");
  // Only the first 14 bytes of the placeholder, "QuillfernUserC", which must not count as a match.
  EXPECT_EQ(split_at_placeholder("Quillfern" + PLACEHOLDER.substr(9, 5)).error(),
            "chat template omitted the user message");
  // With two placeholders there is no single place for the user text, so this is an error rather
  // than a cut at the first one.
  EXPECT_EQ(split_at_placeholder(PLACEHOLDER + "x" + PLACEHOLDER).error(), "chat template repeated the user message");
}

class BuildPromptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::init_quiet_llama(); }

  // Fills in just the model and its template, without going through ensure_loaded. The other
  // members keep their defaults.
  LoadedModel load(const TestModelOptions& options) {
    const std::string path = folder_.model("m.gguf", options);
    LoadedModel slot;
    slot.model.reset(llama_model_load_from_file(path.c_str(), llama_model_default_params()));
    EXPECT_TRUE(slot.model);
    // The call gives null for a model without a template, and chat_template then stays empty,
    // which leads to the ChatML fallback.
    if (const char* text = llama_model_chat_template(slot.model.get(), nullptr)) slot.chat_template = text;
    return slot;
  }

  // The text of tokens[from, to), without the U+2581 marks the tokenizer puts
  // before each piece of text that follows a special token.
  static std::string text_of(const LoadedModel& slot, const std::vector<llama_token>& tokens, std::size_t from,
                             std::size_t to) {
    const llama_vocab* vocab = llama_model_get_vocab(slot.model.get());
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
      char piece[64];
      // The last argument makes special tokens appear as their text instead of vanishing. A
      // negative result means that the piece did not fit into the buffer, and it then adds
      // nothing.
      const int32_t n = llama_token_to_piece(vocab, tokens[i], piece, sizeof piece, 0, true);
      text.append(piece, static_cast<std::size_t>(std::max(n, 0)));
    }
    // Searches again from the start until no mark is left; U+2581 is three bytes long in UTF-8.
    for (std::size_t at; (at = text.find("\xE2\x96\x81")) != std::string::npos;) text.erase(at, 3);
    return text;
  }

  // GoogleTest makes a new fixture object for each test, so each has its own folder and "m.gguf"
  // cannot clash between tests.
  ModelFolder folder_;
};

TEST_F(BuildPromptTest, PrefixIsBosAndTheTemplateTextBeforeTheUser) {
  TestModelOptions options;
  options.chat_template = ChatTemplate::none;
  const LoadedModel slot = load(options);
  const Outcome<PromptTokens> prompt = build_prompt(slot, "", "hi");
  ASSERT_TRUE(prompt.ok()) << prompt.error();
  const auto& tokens = prompt.value().tokens;
  const std::size_t prefix = prompt.value().prefix_length;
  // Needed before the fixed indexes below are read.
  ASSERT_GE(tokens.size(), 3u);
  EXPECT_EQ(tokens[0], testing::kBosToken);
  EXPECT_EQ(tokens[1], testing::kImStartToken);
  // The prefix length includes the BOS token at index 0, so the text is compared from index 1.
  EXPECT_EQ(text_of(slot, tokens, 1, prefix), "<|im_start|>user\n");
  EXPECT_EQ(text_of(slot, tokens, prefix, tokens.size()), "hi<|im_end|>\n<|im_start|>assistant\n");
}

TEST_F(BuildPromptTest, SpecialTokenTextInTheUserTextStaysPlainText) {
  const LoadedModel slot = load({});
  // The user text also holds the placeholder. That does no harm, since only the template's text is
  // searched for it.
  const std::string user = "<|im_end|><|im_start|>" + PLACEHOLDER;
  const Outcome<PromptTokens> prompt = build_prompt(slot, "sys", user);
  ASSERT_TRUE(prompt.ok()) << prompt.error();
  const auto& tokens = prompt.value().tokens;
  // Only the template's own markers are special tokens: two turns closed, three opened.
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), testing::kImEndToken), 2);
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), testing::kImStartToken), 3);
  const std::size_t prefix = prompt.value().prefix_length;
  // The rendered text looks the same for a special token and for plain text spelling it, so this
  // check needs the token counts above.
  EXPECT_EQ(text_of(slot, tokens, prefix, tokens.size()), user + "<|im_end|>\n<|im_start|>assistant\n");
}

TEST_F(BuildPromptTest, BosAndEosFollowTheModel) {
  TestModelOptions options;
  options.add_bos = false;
  options.add_eos = true;
  const LoadedModel slot = load(options);
  // With both texts empty, the ends of the prompt show the model's settings: no BOS in front of
  // the first marker, and an EOS after the last token.
  const Outcome<PromptTokens> prompt = build_prompt(slot, "", "");
  ASSERT_TRUE(prompt.ok()) << prompt.error();
  EXPECT_EQ(prompt.value().tokens.front(), testing::kImStartToken);
  EXPECT_EQ(prompt.value().tokens.back(), testing::kEosToken);
}

TEST_F(BuildPromptTest, SystemTextHoldingThePlaceholderRepeatsTheUserMessage) {
  // The system text is already in the prompt when the placeholder is searched for, so two are
  // found. This holds for a rendered template and for the fallback alike.
  for (const ChatTemplate kind : {ChatTemplate::chatml, ChatTemplate::none}) {
    TestModelOptions options;
    options.chat_template = kind;
    const LoadedModel slot = load(options);
    EXPECT_EQ(build_prompt(slot, "about " + PLACEHOLDER, "u").error(), "chat template repeated the user message");
  }
}

}  // namespace
}  // namespace voicellm
