/*
 * Turns a flow's audit token, effective pid and claimed app identifier into process identities.
 * identity() answers from the path cache where a path alone is enough, and otherwise goes through
 * signing(), the route to the code-signing service that onBehalfOf() takes as well.
 * effectiveProcess() has to run before onBehalfOf(), because the start time it records is what
 * stillRunning() later compares. Of these operations only identity() reads or changes the path
 * cache.
 */
#include "identity.h"

#include <climits>
#include <cstring>

namespace netfilter {

ProcessKey ProcessKey::ofAuditToken(std::span<const std::uint8_t> token) {
  ProcessKey key;
  // Copied bytewise because the span promises no alignment. The two reads cover bytes 20 to 23 and
  // 28 to 31, so a token under 32 bytes would be read past its end.
  std::memcpy(&key.pid, token.data() + 5 * 4, 4);
  std::memcpy(&key.pidVersion, token.data() + 7 * 4, 4);
  return key;
}

const Identities& Identities::shared() {
  static const Identities* instance =
      new Identities(CodeIdentity::Default(), ProcessInfo::Default(), paths());
  return *instance;
}

PathCache& Identities::paths() {
  static PathCache* cache = new PathCache(kPathCacheLimit);
  return *cache;
}

std::optional<ProcessIdentity> Identities::identity(std::span<const std::uint8_t> auditToken,
                                                    bool wantSigningId) const {
  if (auditToken.size() != kAuditTokenSize) return std::nullopt;
  const ProcessKey key = ProcessKey::ofAuditToken(auditToken);
  std::optional<std::string> cached = paths_.get(key);
  if (!wantSigningId && cached) return ProcessIdentity(std::move(cached), std::nullopt, false);

  std::optional<SigningAnswer> answer = signing(GuestByAuditToken{auditToken});
  // A failed lookup still yields the cached path, even when a signing identifier was wanted; the
  // identity then simply lacks one.
  if (!answer) return ProcessIdentity(std::move(cached), std::nullopt, false);

  std::optional<std::string> path;
  if (answer->executable) {
    // Written only on a difference, since every set() gives the cache a new version and so voids
    // the answers all threads remember.
    if (!cached || *cached != *answer->executable) paths_.set(key, *answer->executable);
    path = std::move(answer->executable);
  } else {
    path = std::move(cached);
  }
  // Drops the signing facts just learnt, so the result has the same form whether or not the path
  // was cached.
  if (!wantSigningId) return ProcessIdentity(std::move(path), std::nullopt, false);
  return ProcessIdentity(std::move(path), std::move(answer->signingId), answer->platform);
}

std::optional<SigningAnswer> Identities::signing(const GuestAttribute& attribute) const {
  std::optional<CodeInfo> info;
  if (const auto* byToken = std::get_if<GuestByAuditToken>(&attribute)) {
    info = code_.codeForAuditToken(byToken->token);
  } else {
    info = code_.codeForPid(std::get<GuestByPid>(attribute).pid);
  }
  if (!info) return std::nullopt;

  SigningAnswer answer;
  answer.executable = std::move(info->mainExecutable);
  // Without the valid bit the platform bit is ignored too, and only the path is passed on.
  if (info->status & CodeInfo::kStatusValid) {
    answer.signingId = std::move(info->identifier);
    answer.platform = (info->status & CodeInfo::kStatusPlatformBinary) != 0;
  }
  return answer;
}

std::optional<EffectiveProcess> Identities::effectiveProcess(const FlowValues& flow) const {
  if (!flow.respondsTo(kFlowKeyEffectivePid)) return std::nullopt;
  const FlowValue value = flow.value(kFlowKeyEffectivePid);
  const auto* number = std::get_if<std::int64_t>(&value);
  // A number beyond the pid range is refused rather than wrapped into some
  // unrelated, possibly valid pid.
  if (!number || *number < 1 || *number > INT32_MAX) return std::nullopt;
  // The range check above makes this cast exact; 4294967297, for instance, would otherwise become
  // pid 1.
  const auto pid = static_cast<std::int32_t>(*number);
  std::optional<ProcessStart> start = processes_.startTime(pid);
  if (!start) return std::nullopt;
  return EffectiveProcess{pid, start->seconds, start->micros};
}

bool Identities::stillRunning(const EffectiveProcess& effective) const {
  std::optional<ProcessStart> start = processes_.startTime(effective.pid);
  // Comparing the microseconds as well tells apart two holders of a pid that started within the
  // same second.
  return start && start->seconds == effective.startedSeconds && start->micros == effective.startedMicros;
}

OnBehalfOf Identities::onBehalfOf(const FlowValues& flow, const ProcessIdentity& primary,
                                  const std::optional<EffectiveProcess>& effective) const {
  OnBehalfOf result;
  // The pid may have passed to another process since the flow began, and may
  // do so during the lookup too, so the start time is checked on both sides.
  if (effective && stillRunning(*effective)) {
    std::optional<SigningAnswer> answer = signing(GuestByPid{effective->pid});
    // An executable whose path is not known still counts by its signature;
    // whether it is primary's own cannot be told then.
    const bool tellsMore =
        answer && (answer->executable ? primary.path != answer->executable : answer->signingId.has_value());
    // If the process changed during the lookup, the answer may describe the newcomer, so it is
    // discarded.
    if (tellsMore && stillRunning(*effective)) {
      result.app = ProcessIdentity(std::move(answer->executable), std::move(answer->signingId), answer->platform);
    }
  }

  if (flow.respondsTo(kFlowKeySourceAppIdentifier)) {
    const FlowValue value = flow.value(kFlowKeySourceAppIdentifier);
    if (const auto* text = std::get_if<std::string>(&value)) {
      std::optional<std::string> claimed = SourceApp::signingId(*text);
      // An identity without a signing identifier never equals a claim, so the claim is then kept.
      const bool repeatsPrimary = claimed && primary.signingId == claimed;
      const bool repeatsApp = claimed && result.app && result.app->signingId == claimed;
      if (claimed && !repeatsPrimary && !repeatsApp) result.claimedSigningId = std::move(claimed);
    }
  }
  return result;
}

std::optional<std::string> SourceApp::signingId(std::string_view sourceAppIdentifier) {
  // Splits at the first dot because the identifier itself may contain more:
  // "ABCDE12345.com.example.app" and ".com.example.app" both give "com.example.app", while
  // "com.example.app" gives none, its prefix "com" being three characters long.
  const std::size_t dot = sourceAppIdentifier.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = sourceAppIdentifier.substr(0, dot);
  const std::string_view rest = sourceAppIdentifier.substr(dot + 1);
  if (!prefix.empty()) {
    if (prefix.size() != 10) return std::nullopt;
    for (char c : prefix) {
      // Spelled out as ranges so that the locale has no say and bytes outside ASCII are refused.
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!alnum) return std::nullopt;
    }
  }
  if (rest.empty() || rest.size() >= 256) return std::nullopt;
  return std::string(rest);
}

}  // namespace netfilter
