#pragma once
// The single-instance check of the entry point, over platform::SingleInstance:
// a second instance raises the first's window and leaves; an elevated
// instance started by the administrator restart takes over from the
// instance that started it.
#include <chrono>
#include <cstdint>
#include <string>

namespace yonu {

// HandoverFailed: this instance, started by the administrator restart, was
// promised the lock but the instance that started it still held it when the
// wait ended (already logged).
enum class InstanceCheck { Acquired, AnotherRuns, Failed, HandoverFailed };

// The user the instance runs for: PKEXEC_UID for an elevated instance run
// through pkexec, else the real user id.
std::uint32_t instance_user_id();

// How long an elevated instance waits for the one that started it: that
// instance frees the lock only at the end of its shutdown, which may wait for
// a recording's finish and the engine's stop. The wait ends as soon as that
// process is gone.
inline constexpr std::chrono::milliseconds kHandoverWait = std::chrono::minutes(3);

// Takes the lock for the data folder. Another instance: "activate" is sent
// to it (or, for an instance elevated by it, "handover" and the lock is
// retried until it is free, the starting process is gone, or
// `handover_wait` has passed).
InstanceCheck acquire_single_instance(std::string const& data_dir,
                                      std::chrono::milliseconds handover_wait = kHandoverWait);
// Why the last acquire_single_instance failed (Failed), as the lock said it.
std::string single_instance_failure();
// Serves waiting requests (on the UI thread). Acquiring the lock also adds
// a watch of the socket to GLib's default main context that calls it.
void poll_single_instance();
void release_single_instance();

void expect_elevated_handover(std::chrono::milliseconds window);
void cancel_elevated_handover();

}  // namespace yonu
