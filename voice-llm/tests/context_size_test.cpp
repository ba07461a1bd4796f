/*
 * Pins the size and token budget that choose_context_size gives for accepted requests, the message
 * it gives for prompts it refuses, and the wording of decode_error_text.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "context.h"

namespace voicellm {
namespace {

struct SizeCase {
  const char* name;
  std::size_t prompt;
  uint32_t max_tokens;
  int32_t train;
  std::optional<uint32_t> current;
  uint32_t size;
  uint32_t budget;
};

TEST(ContextSize, FollowsPromptBudgetAndTrainingLength) {
  // Prompt plus budget is rounded up to a step of 512: 1000 + 500 = 1500 gives 1536. The ceiling
  // is 4096 or a smaller training length, though not below 512; at the ceiling the budget shrinks
  // to what is free, 4096 - 3000 = 1096. In 32 bits, 100 + UINT32_MAX would wrap to 99 and pass
  // for a short request.
  const SizeCase cases[] = {
      {"floor for a short request", 300, 100, 8192, std::nullopt, 1024, 100},
      {"budget 0 counts as 1", 10, 0, 8192, std::nullopt, 1024, 1},
      {"training length 256 gives 512", 10, 100, 256, std::nullopt, 512, 100},
      {"training length 256, budget cut by free room", 300, 1000, 256, std::nullopt, 512, 212},
      {"training length 2000 caps at 2000", 1800, 100, 2000, std::nullopt, 2000, 100},
      {"steps of 512 above the floor", 1000, 500, 8192, std::nullopt, 1536, 500},
      {"never above 4096", 3000, 4000, 8192, std::nullopt, 4096, 1096},
      {"exactly 16 free positions", 4080, 100, 8192, std::nullopt, 4096, 16},
      {"larger context kept above 1024", 1000, 500, 8192, 4096u, 4096, 500},
      {"larger context not kept at 1024", 500, 100, 8192, 4096u, 1024, 100},
      {"smaller context does not shrink the size", 1000, 500, 8192, 1024u, 1536, 500},
      {"huge budget does not overflow", 100, UINT32_MAX, 8192, std::nullopt, 4096, 3996},
      {"negative training length counts as none", 10, 10, -5, std::nullopt, 512, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome<ContextSize> size = choose_context_size(c.prompt, c.max_tokens, c.train, c.current);
    // Leaves the whole test, not just this case, so value() is not read from a refusal.
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(size.value().size, c.size);
    EXPECT_EQ(size.value().budget, c.budget);
  }
}

TEST(ContextSize, RefusesPromptsThatLeaveFewerThan16Positions) {
  const Outcome<ContextSize> nearly = choose_context_size(4090, 100, 8192, std::nullopt);
  ASSERT_FALSE(nearly.ok());
  EXPECT_EQ(nearly.error(), "the text is too long: 4090 tokens, the context holds 4096");

  // One token past the accepted 4080: 15 positions are free, and the prompt is refused although a
  // budget of 1 would fit.
  EXPECT_EQ(choose_context_size(4081, 1, 4096, std::nullopt).error(),
            "the text is too long: 4081 tokens, the context holds 4096");
  EXPECT_EQ(choose_context_size(9000, 1, 8192, 4096u).error(),
            "the text is too long: 9000 tokens, the context holds 4096");
  // The message names the limit in force, here the 512 that a training length of 256 is raised to.
  EXPECT_EQ(choose_context_size(600, 1, 256, std::nullopt).error(),
            "the text is too long: 600 tokens, the context holds 512");
}

TEST(DecodeErrorText, NamesKnownCodesAndNumbersTheRest) {
  EXPECT_EQ(decode_error_text(1), "Decode Error 1: NoKvCacheSlot");
  EXPECT_EQ(decode_error_text(-1), "Decode Error -1: n_tokens == 0");
  EXPECT_EQ(decode_error_text(2), "Decode Error 2: unknown");
  EXPECT_EQ(decode_error_text(-3), "Decode Error -3: unknown");
  // INT32_MIN has no positive counterpart in 32 bits, so formatting by negation would fail here.
  EXPECT_EQ(decode_error_text(INT32_MIN), "Decode Error -2147483648: unknown");
}

}  // namespace
}  // namespace voicellm
