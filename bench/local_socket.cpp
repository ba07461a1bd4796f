// The control service's socket on a large reply: a request answered with a
// reply of 5.5 MB, about the largest status, through the local socket server
// to a client that reads as fast as it can, against the same bytes written
// whole through a bare socket pair to a reader that cuts the frame out. Each
// is timed, and so is the processor time of all the process's threads, which
// other work on the machine disturbs less.
//
//   figure socket.large_reply_ms              one request and its whole reply
//   figure socket.large_reply_cpu_ms          the processor time it takes
//   figure socket.large_reply_cpu_over_bare   that time over the bare socket pair's
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/linux/frame_codec.h"
#include "platform/linux/local_socket.h"
#include "recording_reporter.h"

namespace {

using netfilter::Frame;
using netfilter::FrameKind;
using netfilter::LocalSocketClient;
using netfilter::LocalSocketServer;
using netfilter::Message;

// Processor time of all the process's threads so far, in milliseconds.
double processMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Notes the processor time per iteration since `startMs` as the counter "cpu_ms".
void countProcessMs(benchmark::State& state, double startMs) {
  state.counters["cpu_ms"] = (processMs() - startMs) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

const Frame& largeReply() {
  static const Frame reply{FrameKind::reply, 1, Message{{"json", std::string(5'500'000, 'x')}}};
  return reply;
}

void BM_LargeReply(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("qf-bench-socket-" + std::to_string(::getpid()))).string();
  std::unique_ptr<LocalSocketServer> server;
  LocalSocketServer::Callbacks callbacks;
  callbacks.frame = [&server](LocalSocketServer::ConnectionId id, Frame) { server->send(id, largeReply()); };
  std::string error;
  server = LocalSocketServer::listen(path, callbacks, error);
  auto client = server ? LocalSocketClient::connect(path, error) : std::nullopt;
  if (!client) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double startMs = processMs();
  for (auto _ : state) {
    client->send(Frame{FrameKind::request, 1, {}});
    auto reply = client->receive();
    benchmark::DoNotOptimize(reply);
  }
  countProcessMs(state, startMs);
  server.reset();
}
BENCHMARK(BM_LargeReply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLargeWrite(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const std::string bytes = netfilter::encodeFrame(largeReply());
  const double startMs = processMs();
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fds[0], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    });
    netfilter::FrameReader reader(netfilter::kMaxReplyFrameBytes);
    Frame frame;
    char buffer[65536];
    while (reader.next(frame) != netfilter::FrameReader::Status::frame) {
      const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
      if (n <= 0) break;
      reader.feed(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    benchmark::DoNotOptimize(frame);
  }
  countProcessMs(state, startMs);
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_BareLargeWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Real time per iteration, in milliseconds.
  auto ms = [&reporter](const std::string& name) {
    auto it = reporter.nanos.find(name + "/real_time");
    return it == reporter.nanos.end() ? 0.0 : it->second;
  };
  auto cpuMs = [&reporter](const std::string& name) {
    auto it = reporter.counters.find(name + "/real_time/cpu_ms");
    return it == reporter.counters.end() ? 0.0 : it->second;
  };
  const double replyCpu = cpuMs("BM_LargeReply");
  const double bareCpu = cpuMs("BM_BareLargeWrite");
  std::printf("figure socket.large_reply_ms %.3f\n", ms("BM_LargeReply"));
  std::printf("figure socket.large_reply_cpu_ms %.3f\n", replyCpu);
  std::printf("figure socket.large_reply_cpu_over_bare %.2f\n", bareCpu > 0 ? replyCpu / bareCpu : 0.0);
  return 0;
}
