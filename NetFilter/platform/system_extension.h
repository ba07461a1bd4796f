// System-extension mode: the state in which the system creates the extension's
// content-filter provider by its runtime class name, starts it, hands it flows
// and stops it.
#pragma once

#include <cstdint>

namespace netfilter {

class SystemExtension {
 public:
  // Reason codes the system gives a provider's stop.
  // The extension itself is shutting down (a termination signal).
  static constexpr std::int64_t stopReasonUserInitiated = 1;
  // The system turned the filter off (on Linux: the flow source went away).
  static constexpr std::int64_t stopReasonProviderDisabled = 5;

  virtual ~SystemExtension() = default;

  // Enters system-extension mode and returns at once. From then on the system
  // may, on its own threads and at any time, create the provider through
  // ProviderClasses (the class must be entered there first), start it, call
  // it for flows and stop it. Failures are logged, not returned: without the
  // system the extension still serves its control channel. Call once, from
  // main.
  virtual void start() = 0;

  // Stops the running provider, if any, with `reason` and waits until its stop
  // has completed; no provider is started afterwards. For an orderly exit;
  // never from a provider callback.
  virtual void stop(std::int64_t reason) = 0;

  // The implementation for this machine: a process-wide instance, made on
  // first use and never destroyed.
  static SystemExtension& Default();
};

}  // namespace netfilter
