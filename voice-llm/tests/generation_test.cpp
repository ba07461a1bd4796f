/*
 * Runs whole requests through run_request against tiny generated models and checks the reply, the
 * figures in the Response and what was asked of llama.cpp. RunRequestTest::load writes and loads a
 * model, and SpyCalls goes into each request in place of the plain calls, so the tests can read
 * back its records or make a step fail. The loaded slot carries its context, cached prefix and KV
 * type from one request to the next, so the order of requests within a test matters. Tests that
 * count decodes per request clear the spy's list in between. One test calls decode_prompt
 * directly, and the last one checks make_sampler without a model.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "context.h"
#include "generation.h"
#include "generation_fixtures.h"
#include "thread_waits.h"

namespace voicellm {
namespace {

using testing::ChatTemplate;
using testing::ModelFolder;
using testing::TestModelOptions;

// Passes every call to llama.cpp, records the context creations and decodes, and
// fails the ones a test asks it to.
class SpyCalls : public testing::OneThreadCalls {
 public:
  // One decode call, recorded as its batch size, its first position and the batch indices (not
  // positions) whose logits were requested.
  struct Decode {
    int32_t tokens;
    llama_pos first_position;
    std::vector<int32_t> logits_at;
  };

  llama_context* new_context(llama_model* model, const llama_context_params& params) override {
    // Recorded before the refusal below, so `created` lists refused attempts too: a refused q8
    // followed by f16 gives two entries.
    created.push_back(params.type_k);
    EXPECT_EQ(params.type_k, params.type_v);
    if ((refuse_q8 && params.type_k == GGML_TYPE_Q8_0) || (refuse_f16 && params.type_k == GGML_TYPE_F16)) {
      return nullptr;
    }
    // Goes through OneThreadCalls rather than LlamaCalls, which keeps the one-thread setting for
    // contexts made by the spy.
    return OneThreadCalls::new_context(model, params);
  }

  bool remove_from(llama_context* context, llama_pos first) override {
    // When the flag is set the real removal is not attempted, so the sequence keeps its old
    // entries and the caller has to deal with them.
    return !partial_removal_fails && LlamaCalls::remove_from(context, first);
  }

  int32_t decode(llama_context* context, const llama_batch& batch) override {
    // An empty batch has no pos[0] to read, so it is recorded with position -1.
    Decode call{batch.n_tokens, batch.n_tokens > 0 ? batch.pos[0] : -1, {}};
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
      if (batch.logits[i]) call.logits_at.push_back(i);
      // Positions have to be consecutive, otherwise the first position and the count would not
      // describe the batch.
      EXPECT_EQ(batch.pos[i], call.first_position + i);
    }
    decodes.push_back(call);
    // The call is already in the list, so index 0 matches when the size is 1. A failed call never
    // reaches llama.cpp and leaves the KV as it was; calls after it pass again, because only the
    // exact index matches.
    if (fail_call && decodes.size() == *fail_call + 1) return fail_code;
    return LlamaCalls::decode(context, batch);
  }

  std::vector<ggml_type> created;
  std::vector<Decode> decodes;
  bool refuse_q8 = false;
  bool refuse_f16 = false;
  bool partial_removal_fails = false;
  // Counts from the last clear of `decodes`, so clearing the list while this is still set makes
  // the same index fail again.
  std::optional<std::size_t> fail_call;  // index of the decode call to fail
  int32_t fail_code = 1;
};

// Temperature and seed keep the defaults of Request; a test that samples sets them itself.
Request request_for(std::string user, uint32_t max_tokens = 64, std::string system = "") {
  Request request;
  request.system = std::move(system);
  request.user = std::move(user);
  request.maxTokens = max_tokens;
  return request;
}

// GoogleTest builds a new fixture for each test, so no slot, spy record or folder passes from one
// test to another. Members are destroyed in reverse order, so the slot goes before the folder that
// holds its model file.
class RunRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::init_quiet_llama(); }

  // Each call writes a new file (m0.gguf, m1.gguf and so on), so the path differs from that of the
  // model already in the slot. The reference points into slot_; take a new one after each load.
  LoadedModel& load(const TestModelOptions& options = {}) {
    const std::string path = folder_.model("m" + std::to_string(models_++) + ".gguf", options);
    const Outcome<double> loaded = ensure_loaded(slot_, path);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return *slot_;
  }

  ModelFolder folder_;
  ModelSlot slot_;
  SpyCalls spy_;
  int models_ = 0;
};

TEST_F(RunRequestTest, AnswersWithTheCleanedReplyWhateverThePromptRoute) {
  // llama.cpp renders a template by its family, so templates whose text leaves the
  // user message out or repeats it still render it once, as ChatML.
  for (const ChatTemplate kind :
       {ChatTemplate::chatml, ChatTemplate::none, ChatTemplate::chatml_thinking, ChatTemplate::unrenderable_thinking,
        ChatTemplate::with_nul, ChatTemplate::omits_user, ChatTemplate::repeats_user}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TestModelOptions options;
    options.chat_template = kind;
    LoadedModel& slot = load(options);
    Response response;
    ASSERT_EQ(run_request(slot, request_for("hi", 64, "Be brief."), response, false, spy_), std::nullopt);
    // The reply loses the thinking block and the space in front of " world", while the token count
    // below still includes all four generated tokens.
    EXPECT_EQ(response.text, "world");
    EXPECT_EQ(response.genTokens, 4u);  // "<think>", " hello", "</think>", " world"
    EXPECT_GT(response.promptTokens, 10u);
    EXPECT_GT(response.promptMs, 0.0);
    EXPECT_GT(response.genMs, 0.0);
    // The model was loaded by load() before the request, so there is no load time to report here.
    EXPECT_EQ(response.loadMs, 0.0);
    EXPECT_EQ(response.error, std::nullopt);
  }
}

// With a temperature above zero the next token is drawn at random. The reply stays the same only
// if the model favours the chain's tokens strongly enough.
TEST_F(RunRequestTest, SampledReplyFollowsTheSameChain) {
  LoadedModel& slot = load();
  Request request = request_for("hi");
  request.temperature = 0.7f;
  request.seed = 42;
  Response response;
  ASSERT_EQ(run_request(slot, request, response, false, spy_), std::nullopt);
  EXPECT_EQ(response.text, "world");
}

TEST_F(RunRequestTest, EndOfGenerationFirstGivesAnEmptyReply) {
  TestModelOptions options;
  options.trigger = "Q";  // the prompt's last token is outside the chain and ends generation
  LoadedModel& slot = load(options);
  Response response;
  // A successful request must overwrite old text even with an empty reply; the failure tests below
  // check the opposite, that text is left alone.
  response.text = "old";
  ASSERT_EQ(run_request(slot, request_for("hi"), response, false, spy_), std::nullopt);
  EXPECT_EQ(response.text, "");
  // The token that ends generation is not counted. It is chosen from the prompt's own logits, so
  // no further decode is needed.
  EXPECT_EQ(response.genTokens, 0u);
  EXPECT_EQ(spy_.decodes.size(), 1u);  // the prompt only
}

// A generated token is decoded only to get the logits for the one after it. A budget of n
// therefore takes the prompt decode plus n - 1 single-token decodes.
TEST_F(RunRequestTest, BudgetEndsGenerationWithoutDecodingTheLastToken) {
  TestModelOptions options;
  options.continuation = {" hello", " world", " again"};
  // Without an end the chain starts again after its third token, so seven tokens give two full
  // rounds and one more " hello".
  options.ends = false;
  LoadedModel& slot = load(options);

  Response one;
  ASSERT_EQ(run_request(slot, request_for("hi", 1), one, false, spy_), std::nullopt);
  EXPECT_EQ(one.text, "hello");
  EXPECT_EQ(one.genTokens, 1u);
  EXPECT_EQ(spy_.decodes.size(), 1u);

  spy_.decodes.clear();
  Response seven;
  ASSERT_EQ(run_request(slot, request_for("hi", 7), seven, false, spy_), std::nullopt);
  EXPECT_EQ(seven.text, "hello world again hello world again hello");
  EXPECT_EQ(seven.genTokens, 7u);
  ASSERT_EQ(spy_.decodes.size(), 7u);  // the prompt (from the kept prefix on) and 6 tokens
  for (std::size_t k = 1; k < 7; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(spy_.decodes[k].tokens, 1);
    // The first generated token goes directly behind the prompt: after 30 prompt tokens, decode 1
    // is at position 30 and decode 6 at 35.
    EXPECT_EQ(spy_.decodes[k].first_position, static_cast<llama_pos>(seven.promptTokens + k - 1));
    EXPECT_EQ(spy_.decodes[k].logits_at, std::vector<int32_t>{0});
  }
}

TEST_F(RunRequestTest, BudgetZeroCountsAsOne) {
  TestModelOptions options;
  options.continuation = {" hello", " world"};
  LoadedModel& slot = load(options);
  Response response;
  ASSERT_EQ(run_request(slot, request_for("hi", 0), response, false, spy_), std::nullopt);
  EXPECT_EQ(response.text, "hello");
  // The chain has two tokens, so a count of one shows that the budget stopped it and not the end
  // of the chain.
  EXPECT_EQ(response.genTokens, 1u);
}

// Converting piece by piece would turn each half of the é into a replacement character. Joined
// first, the two bytes form one valid character, and only the stray 0xFF becomes U+FFFD (EF BF
// BD).
TEST_F(RunRequestTest, PiecesAreJoinedAsBytesAndConvertedOnce) {
  TestModelOptions options;
  options.continuation = {"\xC3", "\xA9", "!", "\xFF"};  // é split over two byte tokens, then a stray byte
  LoadedModel& slot = load(options);
  Response response;
  ASSERT_EQ(run_request(slot, request_for("hi"), response, false, spy_), std::nullopt);
  EXPECT_EQ(response.text, "\xC3\xA9!\xEF\xBF\xBD");
  EXPECT_EQ(response.genTokens, 4u);
}

TEST_F(RunRequestTest, LongPromptIsDecodedInChunksOf512WithLogitsForTheLastTokenOnly) {
  LoadedModel& slot = load();
  Response response;
  ASSERT_EQ(run_request(slot, request_for(std::string(1270, 'x'), 8), response, false, spy_), std::nullopt);
  const uint32_t prompt = response.promptTokens;
  // These bounds guarantee exactly three prompt chunks and keep the unsigned subtractions below
  // from wrapping.
  ASSERT_GT(prompt, 1024u);
  ASSERT_LE(prompt, 1536u);
  ASSERT_GE(spy_.decodes.size(), 3u);
  EXPECT_EQ(spy_.decodes[0].tokens, 512);
  EXPECT_EQ(spy_.decodes[1].tokens, 512);
  EXPECT_EQ(spy_.decodes[2].tokens, static_cast<int32_t>(prompt - 1024));
  EXPECT_EQ(spy_.decodes[0].first_position, 0);
  EXPECT_EQ(spy_.decodes[2].first_position, 1024);
  EXPECT_TRUE(spy_.decodes[0].logits_at.empty());
  EXPECT_TRUE(spy_.decodes[1].logits_at.empty());
  // Index within the third chunk, not within the prompt: with 1300 tokens the chunk holds 276 and
  // the logits are taken at 275.
  EXPECT_EQ(spy_.decodes[2].logits_at, std::vector<int32_t>{static_cast<int32_t>(prompt - 1025)});
  EXPECT_EQ(response.text, "world");
}

TEST_F(RunRequestTest, SameSystemTextReusesThePrefixKv) {
  LoadedModel& slot = load();
  const std::string system = "You answer in one short sentence.";
  Response first;
  ASSERT_EQ(run_request(slot, request_for("one", 8, system), first, false, spy_), std::nullopt);
  ASSERT_EQ(spy_.decodes.front().first_position, 0);
  const std::size_t keep = slot.cached_prefix.size();
  // A prefix of a few tokens would make the reuse checks below nearly meaningless.
  ASSERT_GT(keep, 5u);

  spy_.decodes.clear();
  Response second;
  ASSERT_EQ(run_request(slot, request_for("another question", 8, system), second, false, spy_), std::nullopt);
  EXPECT_EQ(spy_.decodes.front().first_position, static_cast<llama_pos>(keep));
  EXPECT_EQ(spy_.decodes.front().tokens, static_cast<int32_t>(second.promptTokens - keep));
  EXPECT_EQ(second.text, "world");

  // A different system text starts over.
  spy_.decodes.clear();
  Response third;
  ASSERT_EQ(run_request(slot, request_for("one", 8, "Other."), third, false, spy_), std::nullopt);
  // The cached prefix is reused whole or not at all: position 0 means that even leading tokens
  // which both prompts may share are decoded again.
  EXPECT_EQ(spy_.decodes.front().first_position, 0);
  EXPECT_EQ(third.text, "world");
}

// Some llama.cpp memories, such as recurrent ones, cannot drop only the tail of a sequence. The
// prefix then cannot be kept although the tokens match, and the second request decodes its full
// prompt from position 0.
TEST_F(RunRequestTest, MemoryThatCannotRemovePartOfASequenceIsClearedAndDecodedWhole) {
  LoadedModel& slot = load();
  Response first;
  ASSERT_EQ(run_request(slot, request_for("one", 8, "Same."), first, false, spy_), std::nullopt);
  spy_.decodes.clear();
  spy_.partial_removal_fails = true;
  Response second;
  ASSERT_EQ(run_request(slot, request_for("one", 8, "Same."), second, false, spy_), std::nullopt);
  EXPECT_EQ(spy_.decodes.front().first_position, 0);
  EXPECT_EQ(spy_.decodes.front().tokens, static_cast<int32_t>(second.promptTokens));
  EXPECT_EQ(second.text, "world");
}

// After a failed prompt decode the KV may hold only part of the prompt, so a remembered prefix
// could describe entries that are not there. The prefix is forgotten, while the context itself
// stays for the next request.
TEST_F(RunRequestTest, FailedPromptDecodeReportsAndForgetsTheCachedPrefix) {
  LoadedModel& slot = load();
  Response warm;
  ASSERT_EQ(run_request(slot, request_for("one", 8, "Same."), warm, false, spy_), std::nullopt);
  ASSERT_FALSE(slot.cached_prefix.empty());

  const struct {
    int32_t code;
    const char* error;
  } cases[] = {
      {1, "prompt decode failed: Decode Error 1: NoKvCacheSlot"},
      {-1, "prompt decode failed: Decode Error -1: n_tokens == 0"},
      {-3, "prompt decode failed: Decode Error -3: unknown"},
  };
  // Only the first pass starts with a cached prefix; the later ones check their message and that
  // the prefix stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    spy_.decodes.clear();
    spy_.fail_call = 0;
    spy_.fail_code = c.code;
    Response response;
    response.text = "unchanged";
    EXPECT_EQ(run_request(slot, request_for("one", 8, "Same."), response, false, spy_), c.error);
    EXPECT_EQ(response.text, "unchanged");
    // The prompt figures are filled in only once the prompt is decoded, so a failure here leaves
    // them at zero.
    EXPECT_EQ(response.promptTokens, 0u);
    EXPECT_EQ(response.promptMs, 0.0);
    EXPECT_TRUE(slot.cached_prefix.empty());
    EXPECT_TRUE(slot.context);
  }

  // The next request finds nothing cached and decodes the whole prompt.
  spy_.decodes.clear();
  // The list was just cleared, so without this reset the next prompt decode would be index 0 again
  // and fail.
  spy_.fail_call.reset();
  Response after;
  ASSERT_EQ(run_request(slot, request_for("one", 8, "Same."), after, false, spy_), std::nullopt);
  EXPECT_EQ(spy_.decodes.front().first_position, 0);
  EXPECT_EQ(after.text, "world");
}

TEST_F(RunRequestTest, FailedGenerationDecodeKeepsThePromptFigures) {
  LoadedModel& slot = load();
  const struct {
    int32_t code;
    const char* error;
  } cases[] = {
      {1, "decode failed: Decode Error 1: NoKvCacheSlot"},
      {-1, "decode failed: Decode Error -1: n_tokens == 0"},
      {2, "decode failed: Decode Error 2: unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    spy_.decodes.clear();
    spy_.fail_call = 2;  // the prompt, the first generated token, then this one
    spy_.fail_code = c.code;
    Response response;
    response.text = "unchanged";
    EXPECT_EQ(run_request(slot, request_for("hi"), response, false, spy_), c.error);
    EXPECT_EQ(response.text, "unchanged");
    EXPECT_GT(response.promptTokens, 0u);
    EXPECT_EQ(response.genTokens, 0u);
    EXPECT_EQ(response.genMs, 0.0);
    // The prompt was decoded in full before the failure, so its prefix is still valid in the KV
    // and the next request can build on it.
    EXPECT_FALSE(slot.cached_prefix.empty());
  }
}

TEST_F(RunRequestTest, RefusedEightBitCacheFallsBackToF16ForGood) {
  LoadedModel& slot = load();
  spy_.refuse_q8 = true;
  Response response;
  ::testing::internal::CaptureStderr();
  // The result is kept and checked after the capture ends, because an ASSERT that returned earlier
  // would leave stderr captured. The request is not verbose, so the refusal is reported regardless
  // of that flag.
  const auto error = run_request(slot, request_for("hi"), response, false, spy_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quillfern-voice-llm: 8-bit KV cache refused (null reference from llama.cpp); using f16\n");
  ASSERT_EQ(error, std::nullopt);
  EXPECT_EQ(response.text, "world");
  // The slot remembers the refusal, which is why the next context below is not tried with q8
  // first.
  EXPECT_FALSE(slot.kv8);
  EXPECT_EQ(spy_.created, (std::vector<ggml_type>{GGML_TYPE_Q8_0, GGML_TYPE_F16}));

  // A context of another size is created with the 16-bit cache straight away.
  ::testing::internal::CaptureStderr();
  // A budget of 2000 plus the short prompt needs more than the first context offers, which forces
  // a new one of 2048.
  ASSERT_EQ(run_request(slot, request_for("hi", 2000), response, true, spy_), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quillfern-voice-llm: context 2048 tokens (f16 KV)\n");
  EXPECT_EQ(spy_.created, (std::vector<ggml_type>{GGML_TYPE_Q8_0, GGML_TYPE_F16, GGML_TYPE_F16}));
}

TEST_F(RunRequestTest, RefusedF16ContextLeavesTheSlotWithoutContext) {
  LoadedModel& slot = load();
  Response warm;
  ASSERT_EQ(run_request(slot, request_for("hi"), warm, false, spy_), std::nullopt);
  // Set only after the warm request, so that the slot has a context and a cached prefix to lose.
  spy_.refuse_q8 = true;
  spy_.refuse_f16 = true;
  Response response;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_request(slot, request_for("hi", 2000), response, false, spy_),
            "could not create the context: null reference from llama.cpp");
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(slot.context);
  // The prefix described the KV of the old context, which is gone, so keeping it would make a
  // later request skip tokens that were never decoded.
  EXPECT_TRUE(slot.cached_prefix.empty());
  EXPECT_FALSE(slot.kv8);
  EXPECT_EQ(response.promptTokens, 0u);
}

// A context is kept when it is large enough and not far too large. The two later requests bracket
// that limit: 4096 is less than three times 1536, which keeps it, but four times 1024, which
// replaces it.
TEST_F(RunRequestTest, ContextIsKeptOrReplacedBySize) {
  TestModelOptions options;
  options.training_length = 8192;
  LoadedModel& slot = load(options);
  Response response;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(run_request(slot, request_for("hi", 4000), response, true, spy_), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quillfern-voice-llm: context 4096 tokens (q8_0 KV)\n");
  const llama_context* large = slot.context.get();
  ASSERT_EQ(llama_n_ctx(large), 4096u);

  // Wanting 1536 keeps the 4096 context.
  ASSERT_EQ(run_request(slot, request_for("hi", 1400), response, false, spy_), std::nullopt);
  EXPECT_EQ(slot.context.get(), large);
  EXPECT_EQ(spy_.created.size(), 1u);

  // Wanting 1024 replaces it.
  ASSERT_EQ(run_request(slot, request_for("hi", 100), response, false, spy_), std::nullopt);
  EXPECT_EQ(spy_.created.size(), 2u);
  // The size is compared rather than the pointer, since a new context may be allocated at the
  // address of the freed one.
  EXPECT_EQ(llama_n_ctx(slot.context.get()), 1024u);
  EXPECT_EQ(response.text, "world");
}

// llama.cpp makes a context asked for 1000 positions with 1024. Requests that
// again choose 1000 keep it, with the KV of their common prefix, and still count
// 1000 positions.
TEST_F(RunRequestTest, ContextRoundedUpByLlamaIsKeptForTheSameChosenSize) {
  TestModelOptions options;
  options.training_length = 1000;
  LoadedModel& slot = load(options);
  const std::string system = "You answer in one short sentence.";
  Response first;
  ASSERT_EQ(run_request(slot, request_for("one", 8, system), first, false, spy_), std::nullopt);
  const llama_context* context = slot.context.get();
  // If llama.cpp gave exactly 1000, the chosen and the actual size would agree and the test would
  // prove nothing.
  ASSERT_GT(llama_n_ctx(context), 1000u) << "llama.cpp no longer rounds this size up";
  const std::size_t keep = slot.cached_prefix.size();
  ASSERT_GT(keep, 5u);

  for (int repeat = 0; repeat < 2; ++repeat) {
    spy_.decodes.clear();
    Response again;
    ASSERT_EQ(run_request(slot, request_for("one", 8, system), again, false, spy_), std::nullopt);
    EXPECT_EQ(slot.context.get(), context);
    // Together with the pointer check this rules out a new context that happens to sit at the same
    // address.
    EXPECT_EQ(spy_.created.size(), 1u);
    ASSERT_FALSE(spy_.decodes.empty());
    EXPECT_EQ(spy_.decodes.front().first_position, static_cast<llama_pos>(keep));
    EXPECT_EQ(spy_.decodes.front().tokens, static_cast<int32_t>(again.promptTokens - keep));
    EXPECT_EQ(again.text, "world");
  }

  Response response;
  const auto error = run_request(slot, request_for(std::string(2000, 'x'), 8, system), response, false, spy_);
  ASSERT_TRUE(error);
  // The limit in the message is the chosen 1000 and not the 1024 positions llama.cpp really made.
  EXPECT_TRUE(error->ends_with(" tokens, the context holds 1000")) << *error;
  EXPECT_EQ(slot.context.get(), context);
}

TEST_F(RunRequestTest, TooLongTextLeavesTheSlotAsItWas) {
  TestModelOptions options;
  options.training_length = 256;
  LoadedModel& slot = load(options);
  Response warm;
  ASSERT_EQ(run_request(slot, request_for("hi", 8, "Same."), warm, false, spy_), std::nullopt);
  const llama_context* context = slot.context.get();
  // A copy, so that the comparison at the end sees the state before the failing request.
  const std::vector<llama_token> cached = slot.cached_prefix;

  Response response;
  const auto error = run_request(slot, request_for(std::string(600, 'x'), 8, "Same."), response, false, spy_);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("the text is too long: ")) << *error;
  // The model was trained on 256 positions, yet the context holds 512, so the chosen size does not
  // go below that here. The 600 characters exceed it.
  EXPECT_TRUE(error->ends_with(" tokens, the context holds 512")) << *error;
  EXPECT_EQ(slot.context.get(), context);
  EXPECT_EQ(slot.cached_prefix, cached);
  EXPECT_EQ(response.promptTokens, 0u);
}

TEST_F(RunRequestTest, PromptErrorsChangeNeitherSlotNorResponse) {
  LoadedModel& slot = load();
  Response response;
  response.text = "unchanged";
  // The system text contains the marker that stands for the user message while the template is
  // rendered. It then turns up twice, and the place of the real message is no longer clear.
  EXPECT_EQ(run_request(slot, request_for("hi", 8, "QuillfernUserContentPlaceholder"), response, false, spy_),
            "chat template repeated the user message");
  EXPECT_EQ(response.text, "unchanged");
  // The prompt is built before a context is prepared, so this error comes before anything is
  // created.
  EXPECT_FALSE(slot.context);
  EXPECT_TRUE(spy_.created.empty());
}

TEST_F(RunRequestTest, LastPromptTokenIsAlwaysDecodedEvenWhenThePrefixCoversThePrompt) {
  LoadedModel& slot = load();
  // decode_prompt works on the context already in the slot; run_request normally prepares it, so a
  // direct call has to do so first.
  ASSERT_TRUE(prepare_context(slot, 8, 8, false, spy_).ok());
  const std::vector<llama_token> tokens = {testing::kBosToken, testing::kImStartToken, testing::kFirstByteToken + 'a',
                                           testing::kFirstByteToken + '\n'};
  // The second value is the length of the reusable prefix, here all four tokens.
  const PromptTokens whole{tokens, tokens.size()};
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    spy_.decodes.clear();
    TokenBatch batch;
    ASSERT_EQ(decode_prompt(slot, whole, batch, spy_), std::nullopt);
    ASSERT_EQ(spy_.decodes.size(), 1u);
    // The first pass decodes everything; the second keeps all but the last token.
    EXPECT_EQ(spy_.decodes[0].first_position, pass == 0 ? 0 : 3);
    EXPECT_EQ(spy_.decodes[0].tokens, pass == 0 ? 4 : 1);
    EXPECT_EQ(spy_.decodes[0].logits_at, std::vector<int32_t>{spy_.decodes[0].tokens - 1});
    // Three of the four tokens are remembered, because the last must be decoded each time to give
    // the logits for the first reply token.
    EXPECT_EQ(slot.cached_prefix, std::vector<llama_token>(tokens.begin(), tokens.begin() + 3));
  }

  // A one-token prompt keeps nothing: the memory is cleared and the token decoded at 0.
  spy_.decodes.clear();
  TokenBatch batch;
  ASSERT_EQ(decode_prompt(slot, PromptTokens{{testing::kBosToken}, 1}, batch, spy_), std::nullopt);
  ASSERT_EQ(spy_.decodes.size(), 1u);
  EXPECT_EQ(spy_.decodes[0].first_position, 0);
  EXPECT_EQ(spy_.decodes[0].logits_at, std::vector<int32_t>{0});
  EXPECT_TRUE(slot.cached_prefix.empty());
}

// Draws `count` tokens from 40 candidates with falling logits; token 0 is the most likely.
std::vector<llama_token> draw(float temperature, uint32_t seed, int count = 24) {
  // One sampler serves all draws, so its random state moves on from token to token and the
  // sequence depends on the seed.
  const llama_sampler_ptr sampler = make_sampler(temperature, seed);
  std::vector<llama_token> drawn;
  for (int i = 0; i < count; ++i) {
    std::vector<llama_token_data> candidates;
    // The logits fall from 0 to -1.95, a slope so gentle that sampling spreads over many tokens.
    // Different seeds or temperatures then show within 24 draws.
    for (llama_token t = 0; t < 40; ++t) candidates.push_back({t, -0.05f * static_cast<float>(t), 0.0f});
    llama_token_data_array array{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(sampler.get(), &array);
    // Samplers may sort or shorten the array, so the selected index is a place in the array and
    // the token has to be read from its id.
    const llama_token token = array.data[array.selected].id;
    llama_sampler_accept(sampler.get(), token);
    drawn.push_back(token);
  }
  return drawn;
}

// The context line, written with --verbose, waits for room on a standard
// error that is a full non-blocking pipe rather than being dropped.
TEST_F(RunRequestTest, TheContextLineWaitsForRoomOnAFullStandardError) {
  LoadedModel& slot = load();
  int pipe_fds[2];
  // The flag applies to both ends, and duplicates of a descriptor share it, so standard error
  // becomes non-blocking too once it is replaced below.
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string chunk(4096, '.');
  // Ends when a write finds no room. On Linux a write of 4096 bytes to a pipe is all or nothing,
  // so the default 64 KiB are filled by sixteen chunks.
  while (::write(pipe_fds[1], chunk.data(), chunk.size()) > 0) {
  }
  std::atomic<bool> ran{false};
  std::string arrived;
  // Runs beside the request because the same thread could not both wait for room and make it.
  std::thread reader([&] {
    // Nothing is read before the line has met the full pipe: the run waits for
    // room, or has dropped the line and ended.
    EXPECT_TRUE(testing::wait_until([&] { return ran || testing::waits_in_poll(::getpid(), STDERR_FILENO, POLLOUT); }));
    char buffer[4096];
    for (;;) {
      pollfd ready{pipe_fds[0], POLLIN, 0};
      // The time limit keeps the join below from hanging forever if the write end is never closed.
      if (::poll(&ready, 1, 120'000) <= 0) return;
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) return;
      arrived.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  Response response;
  // The result is checked only after the join: an ASSERT returning earlier would destroy a
  // joinable thread, which ends the process.
  const auto failed = run_request(slot, request_for("hi"), response, true, spy_);
  // Releases the reader from its first wait if the request finished without ever waiting for room.
  ran = true;
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  // The reader stops at end of file, which needs both write ends gone: the pipe's own and the copy
  // that was standard error. After the join `arrived` can be read without a lock.
  reader.join();
  ::close(pipe_fds[0]);
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_NE(arrived.find("quillfern-voice-llm: context "), std::string::npos);
}

TEST(MakeSampler, SeededChainRepeatsAndOtherTemperaturesAreGreedy) {
  EXPECT_EQ(draw(0.7f, 42), draw(0.7f, 42));
  EXPECT_NE(draw(0.7f, 42), draw(0.7f, 43));
  EXPECT_NE(draw(0.7f, 42), std::vector<llama_token>(24, 0));
  // Temperatures above 2.0 are lowered to it.
  EXPECT_EQ(draw(5.0f, 7), draw(2.0f, 7));
  // Shows that the cap starts above 1.0; without this, a sampler that ignored the temperature
  // would pass the check before it.
  EXPECT_NE(draw(1.0f, 7), draw(2.0f, 7));

  // Zero, negative and non-finite values all mean greedy. Infinity is the one to watch: it must
  // not be lowered to 2.0 like other large values.
  const float greedy[] = {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (const float temperature : greedy) {
    // Greedy choice takes the highest logit, which is token 0 in every draw, whatever the seed.
    EXPECT_EQ(draw(temperature, 42), std::vector<llama_token>(24, 0)) << temperature;
  }
}

}  // namespace
}  // namespace voicellm
