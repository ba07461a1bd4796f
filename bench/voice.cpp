// The helper's request path against a bare llama.cpp loop doing the same work, on a
// generated model of tens of millions of weights (written next to this program).
//
// Figures:
//   voice.prompt_over_bare           helper prompt tokens/s over the bare loop's (median per pair)
//   voice.gen_over_bare              helper generated tokens/s over the bare loop's (median per pair)
//   voice.prefix_reuse_prompt_ratio  promptMs of a request repeating the previous system text
//                                    (400 tokens, 20-token user text) over a cold one's
//   voice.rss_growth_mb              growth of peak resident memory over 200 requests on one model
//
// Both sides run their contexts on one thread: with llama.cpp's default of several
// threads, a busy machine makes every decode wait for descheduled threads, and the
// comparison drowns in that noise. The work per token is the same either way.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "context.h"
#include "fixtures/test_model.h"
#include "generation.h"
#include "model_slot.h"
#include "prompt.h"

namespace {

using namespace voicellm;

constexpr uint32_t GEN_TOKENS = 32;
constexpr float TEMPERATURE = 0.7f;
constexpr uint32_t SEED = 1234;

// Roughly `tokens` tokens of text for the generated vocabulary, which has few words:
// most characters become one byte token each.
std::string filler(std::size_t tokens, char first) {
  std::string text;
  for (std::size_t i = 0; i < tokens; ++i) text.push_back(static_cast<char>(first + static_cast<char>(i % 23)));
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

struct Bench {
  ModelSlot slot;
  std::vector<double> prompt_ratios;
  std::vector<double> gen_ratios;
  std::vector<double> reuse_ratios;
  double helper_prompt_tps = 0, bare_prompt_tps = 0, helper_gen_tps = 0, bare_gen_tps = 0;
  double rss_growth_mb = 0;
};

Bench bench;

Request make_request(std::string system, std::string user, uint32_t max_tokens) {
  Request request;
  request.system = std::move(system);
  request.user = std::move(user);
  request.maxTokens = max_tokens;
  request.temperature = TEMPERATURE;
  request.seed = SEED;
  return request;
}

// Creates the helper's contexts as run_request would, on one thread.
class OneThreadCalls : public LlamaCalls {
 public:
  llama_context* new_context(llama_model* model, const llama_context_params& params) override {
    llama_context_params one_thread = params;
    one_thread.n_threads = one_thread.n_threads_batch = 1;
    return LlamaCalls::new_context(model, one_thread);
  }
};

OneThreadCalls calls;

// run_request on the benchmark's slot; a failure is reported, the figures then show it.
Response answer(const Request& request) {
  Response response;
  if (auto error = run_request(*bench.slot, request, response, false, calls)) std::fprintf(stderr, "%s\n", error->c_str());
  return response;
}

// The same work as run_request, written straight on llama.cpp: the prompt decoded
// from an empty memory in chunks of 512 with logits for the last token, then
// `generate` tokens with the same sampler chain, pieces gathered as bytes.
struct BareTimes {
  double prompt_ms;
  double gen_ms;
};

BareTimes bare_loop(llama_context* context, const llama_vocab* vocab, const std::vector<llama_token>& tokens,
                    uint32_t generate) {
  using clock = std::chrono::steady_clock;
  const auto prompt_start = clock::now();
  llama_batch batch = llama_batch_init(512, 0, 1);
  llama_memory_clear(llama_get_memory(context), true);
  for (std::size_t chunk = 0; chunk < tokens.size(); chunk += 512) {
    batch.n_tokens = 0;
    for (std::size_t i = chunk; i < std::min(chunk + 512, tokens.size()); ++i) {
      const int32_t at = batch.n_tokens++;
      batch.token[at] = tokens[i];
      batch.pos[at] = static_cast<llama_pos>(i);
      batch.n_seq_id[at] = 1;
      batch.seq_id[at][0] = 0;
      batch.logits[at] = i + 1 == tokens.size();
    }
    if (llama_decode(context, batch) != 0) std::fprintf(stderr, "bare prompt decode failed\n");
  }
  llama_synchronize(context);
  const double prompt_ms = std::chrono::duration<double, std::milli>(clock::now() - prompt_start).count();

  llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
  llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain, llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(chain, llama_sampler_init_temp(TEMPERATURE));
  llama_sampler_chain_add(chain, llama_sampler_init_dist(SEED));

  const auto gen_start = clock::now();
  std::string bytes;
  llama_token token = llama_sampler_sample(chain, context, batch.n_tokens - 1);
  for (uint32_t count = 1;; ++count) {
    if (llama_vocab_is_eog(vocab, token)) break;
    char piece[64];
    const int32_t n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
    bytes.append(piece, static_cast<std::size_t>(std::max(n, 0)));
    if (count == generate) break;
    batch.n_tokens = 1;
    batch.token[0] = token;
    batch.pos[0] = static_cast<llama_pos>(tokens.size() + count - 1);
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = 1;
    if (llama_decode(context, batch) != 0) std::fprintf(stderr, "bare decode failed\n");
    token = llama_sampler_sample(chain, context, 0);
  }
  const double gen_ms = std::chrono::duration<double, std::milli>(clock::now() - gen_start).count();
  benchmark::DoNotOptimize(bytes);
  llama_sampler_free(chain);
  llama_batch_free(batch);
  return {prompt_ms, gen_ms};
}

// Resident memory over 200 short requests, after a warm-up of the same requests.
void BM_RequestsResidentMemory(benchmark::State& state) {
  const auto run = [](int i) { answer(make_request("Be brief.", "question " + std::to_string(i % 10), 2)); };
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) run(i);
    const double before = peak_rss_mb();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) run(i);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    bench.rss_growth_mb = peak_rss_mb() - before;
  }
  state.counters["rss_growth_mb"] = bench.rss_growth_mb;
}

// One helper request and one bare loop per iteration, on the same prompt tokens.
void BM_HelperAgainstBareLoop(benchmark::State& state) {
  LoadedModel& slot = *bench.slot;
  // Two prompt chunks: 512 tokens and the rest.
  const Request request = make_request(filler(500, 'a'), filler(60, 'A'), GEN_TOKENS);
  const Outcome<PromptTokens> prompt = build_prompt(slot, request.system, request.user);
  const llama_vocab* vocab = llama_model_get_vocab(slot.model.get());

  // Warm the helper's context, then give the bare loop a context of the same parameters.
  const Response warm = answer(request);
  llama_context_params params = llama_context_default_params();
  params.n_ctx = llama_n_ctx(slot.context.get());
  params.n_batch = params.n_ubatch = 512;
  params.type_k = params.type_v = slot.kv8 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  params.n_threads = params.n_threads_batch = 1;
  llama_context_ptr bare(llama_init_from_model(slot.model.get(), params));
  bare_loop(bare.get(), vocab, prompt.value().tokens, warm.genTokens);

  double helper_prompt_ms = 0, helper_gen_ms = 0, bare_prompt_ms = 0, bare_gen_ms = 0;
  double prompt_tokens = 0, gen_tokens = 0;
  int round = 0;
  for (auto _ : state) {
    // Each side goes first every other round, so neither gains from the other's warm caches.
    const bool bare_first = round++ % 2 == 1;
    BareTimes times{};
    if (bare_first) times = bare_loop(bare.get(), vocab, prompt.value().tokens, warm.genTokens);
    slot.cached_prefix.clear();  // decode the whole prompt, as the bare loop does
    const Response response = answer(request);
    if (!bare_first) times = bare_loop(bare.get(), vocab, prompt.value().tokens, warm.genTokens);
    state.SetIterationTime((response.promptMs + response.genMs + times.prompt_ms + times.gen_ms) / 1000.0);

    bench.prompt_ratios.push_back(times.prompt_ms / response.promptMs);
    bench.gen_ratios.push_back(times.gen_ms / response.genMs);
    helper_prompt_ms += response.promptMs;
    helper_gen_ms += response.genMs;
    bare_prompt_ms += times.prompt_ms;
    bare_gen_ms += times.gen_ms;
    prompt_tokens += response.promptTokens;
    gen_tokens += response.genTokens;
  }
  bench.helper_prompt_tps = prompt_tokens / helper_prompt_ms * 1000.0;
  bench.bare_prompt_tps = prompt_tokens / bare_prompt_ms * 1000.0;
  bench.helper_gen_tps = gen_tokens / helper_gen_ms * 1000.0;
  bench.bare_gen_tps = gen_tokens / bare_gen_ms * 1000.0;
  state.counters["helper_prompt_tok_s"] = bench.helper_prompt_tps;
  state.counters["bare_prompt_tok_s"] = bench.bare_prompt_tps;
  state.counters["helper_gen_tok_s"] = bench.helper_gen_tps;
  state.counters["bare_gen_tok_s"] = bench.bare_gen_tps;
}

// A cold request with a 400-token system text, then one repeating that system text.
void BM_PrefixReuse(benchmark::State& state) {
  LoadedModel& slot = *bench.slot;
  const std::string system = filler(400, 'a');
  int round = 0;
  for (auto _ : state) {
    slot.cached_prefix.clear();
    const Response cold = answer(make_request(system, filler(20, static_cast<char>('A' + round++ % 5)), 1));
    const Response warm = answer(make_request(system, filler(20, 'K'), 1));
    state.SetIterationTime((cold.promptMs + warm.promptMs) / 1000.0);
    bench.reuse_ratios.push_back(warm.promptMs / cold.promptMs);
    state.counters["cold_prompt_tokens"] = cold.promptTokens;
  }
  state.counters["reuse_ratio"] = median(bench.reuse_ratios);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  llama_backend_init();
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);

  const std::string model = (std::filesystem::absolute(argv[0]).parent_path() / "voice-bench-model.gguf").string();
  voicellm::testing::TestModelOptions options;
  options.layers = 8;
  options.width = 512;
  options.head_size = 64;
  options.feed_forward = 1024;
  options.training_length = 4096;
  options.continuation = voicellm::testing::split_pieces("the quick brown fox jumps over a lazy dog");
  options.ends = false;
  if (const auto error = voicellm::testing::write_test_model(model, options)) {
    std::fprintf(stderr, "cannot write %s: %s\n", model.c_str(), error->c_str());
    return 1;
  }
  if (const Outcome<double> loaded = ensure_loaded(bench.slot, model); !loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }

  benchmark::RegisterBenchmark("voice/resident_memory_200_requests", BM_RequestsResidentMemory)
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("voice/helper_and_bare_loop", BM_HelperAgainstBareLoop)
      ->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("voice/prefix_reuse", BM_PrefixReuse)
      ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("prompt tokens/s: helper %.1f, bare %.1f\n", bench.helper_prompt_tps, bench.bare_prompt_tps);
  std::printf("generated tokens/s: helper %.1f, bare %.1f\n", bench.helper_gen_tps, bench.bare_gen_tps);
  std::printf("figure voice.prompt_over_bare %.3f\n", median(bench.prompt_ratios));
  std::printf("figure voice.gen_over_bare %.3f\n", median(bench.gen_ratios));
  std::printf("figure voice.prefix_reuse_prompt_ratio %.3f\n", median(bench.reuse_ratios));
  std::printf("figure voice.rss_growth_mb %.2f\n", bench.rss_growth_mb);
  drop_loaded_model(bench.slot);
  llama_backend_free();
  return 0;
}
