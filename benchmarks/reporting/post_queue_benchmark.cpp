// What enqueue costs a caller (the UI thread, the champ-select poller) while
// the queue's worker is stuck in a POST that the peer does not answer,
// beside the least a bounded queue can cost: a push on a mutex-guarded deque
// that drops its oldest item when full. The goal is at most 5x the plain
// push; the ratio is printed after the runs (exit code 1 when missed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "desktop/reporting/post_queue.h"
#include "peers/harness/peer_server.h"
#include "platform/http.h"

namespace {

using yonu::PostQueue;

constexpr std::uint64_t kCapacity = 128;
std::string const kBody(300, 'x');  // about one champ-select event

PostQueue::Item make_item() { return {"/esports/events", kBody, "pick.completed"}; }

struct HungPeer {
    yonu::peers::PeerServer peer{yonu::peers::PeerServer::Scheme::https};
    std::unique_ptr<PostQueue> queue;
    HungPeer() {
        yonu::peers::Reply never = yonu::peers::Reply::json("{}");
        never.delay = std::chrono::minutes(10);  // cut short when the peer stops
        peer.on("POST", "/api/esports/events", never);
        peer.start();
        yonu::platform::set_default_ca_file(peer.ca_file());
        queue = std::make_unique<PostQueue>("Esports", PostQueue::Policy{kCapacity, 3, {1, 2, 4}});
        queue->set_api_base(peer.url("/api"));
        queue->set_auth_token("bench");
        queue->start();
        queue->enqueue(make_item());
        peer.wait_for_requests(1, std::chrono::seconds(10));
    }
    ~HungPeer() {
        queue->stop();  // logs and lets the worker go after its bounded wait
        peer.stop();
        queue.reset();
    }
};

double g_queue_ns = 0;
double g_deque_ns = 0;

void BM_PostQueueEnqueueWorkerHung(benchmark::State& state) {
    static HungPeer hung;
    for ([[maybe_unused]] auto _ : state) hung.queue->enqueue(make_item());
}

void BM_LockedDequePush(benchmark::State& state) {
    std::mutex mutex;
    std::deque<PostQueue::Item> items;
    for ([[maybe_unused]] auto _ : state) {
        PostQueue::Item item = make_item();
        std::lock_guard<std::mutex> lock(mutex);
        while (!items.empty() && items.size() >= kCapacity) items.pop_front();
        items.push_back(std::move(item));
    }
}

BENCHMARK(BM_PostQueueEnqueueWorkerHung)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_LockedDequePush)->MinTime(1.0)->Repetitions(3)->ReportAggregatesOnly(true);

class Collect : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (auto const& r : runs) {
            if (r.aggregate_name != "median") continue;
            double const ns = r.GetAdjustedRealTime();
            if (r.benchmark_name().find("PostQueue") != std::string::npos) g_queue_ns = ns;
            if (r.benchmark_name().find("LockedDeque") != std::string::npos) g_deque_ns = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_deque_ns <= 0) return 0;
    double const ratio = g_queue_ns / g_deque_ns;
    std::printf("enqueue with the worker hung: %.1f ns; locked deque push: %.1f ns; ratio %.2f (goal <= 5)\n",
                g_queue_ns, g_deque_ns, ratio);
    return ratio <= 5.0 ? 0 : 1;
}
