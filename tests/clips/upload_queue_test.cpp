#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "clip_test_support.h"
#include "desktop/clips/clip_generator.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/recording/recording_store.h"
#include "peers/harness/hung_peer.h"
#include "peers/harness/trickle_peer.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::LogCapture;
using test::TempDir;

constexpr int64_t kDay = 86400000;

void write_bytes(const std::string& path, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
    test::spit(path, s);
}

// Waits (bounded, real time) until the queue shows what the test expects.
template <class Pred>
bool eventually(UploadQueue& q, Pred pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred(q.snapshot())) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred(q.snapshot());
}

bool job_in(const std::vector<UploadJob>& jobs, const std::string& id, UploadState s) {
    for (const auto& j : jobs) {
        if (j.localId == id) return j.state == s;
    }
    return false;
}

UploadJob find(const std::vector<UploadJob>& jobs, const std::string& id) {
    for (const auto& j : jobs) {
        if (j.localId == id) return j;
    }
    return {};
}

class UploadQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc_.start());
        platform::set_default_ca_file(svc_.ca_file());
        clock_ = std::make_shared<testing::FakeClock>();
        q_ = std::make_unique<UploadQueue>(clock_);
        q_->set_queue_file(queue_file());
        q_->set_api_url(svc_.api_base());
        q_->set_auth_token("tok-123");
        q_->set_listener([this](const std::vector<UploadJob>& jobs) {
            {
                std::lock_guard<std::mutex> lk(seen_mu_);
                seen_.push_back(jobs);
            }
            if (on_change_) on_change_(jobs);
        });
    }
    void TearDown() override {
        if (q_) q_->stop();
        q_.reset();
        svc_.stop();
    }

    std::string queue_file() const { return dir_ / "upload-queue.json"; }
    int64_t fake_now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
    }

    // A match recording with its sidecar.
    UploadJob match_job(const std::string& name, size_t bytes = 300000) {
        const std::string video = dir_ / (name + ".mp4");
        write_bytes(video, bytes);
        json side{{"events", json::array({{{"EventName", "ChampionKill"}, {"videoOffsetMs", 5000}}})},
                  {"durationMs", 1800000},
                  {"gameId", 900},
                  {"platformId", "BR1"},
                  {"kind", "match"}};
        test::spit(dir_ / (name + ".json"), side.dump());
        UploadJob j;
        j.videoPath = video;
        j.sidecarPath = dir_ / (name + ".json");
        j.matchId = "BR1_900";
        j.description = "minha partida";
        return j;
    }

    std::vector<std::vector<UploadJob>> seen() {
        std::lock_guard<std::mutex> lk(seen_mu_);
        return seen_;
    }

    TempDir dir_;
    peers::FakeService svc_;
    std::shared_ptr<testing::FakeClock> clock_;
    std::unique_ptr<UploadQueue> q_;
    std::mutex seen_mu_;
    std::vector<std::vector<UploadJob>> seen_;
    std::function<void(const std::vector<UploadJob>&)> on_change_;
};

TEST_F(UploadQueueTest, FullUploadCompletes) {
    LogCapture logs(dir_);
    q_->start();
    const std::string id = q_->enqueue(match_job("m1"));
    ASSERT_TRUE(std::regex_match(id, std::regex("ul_[0-9a-f]{16}"))) << id;
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); })) << logs.text();
    const UploadJob done = find(q_->snapshot(), id);
    EXPECT_EQ(done.progressPct, 100);
    EXPECT_EQ(done.cloudRecordingId, "rec_1");
    EXPECT_EQ(done.publicUrl, "https://videos.example/rec_1");
    EXPECT_TRUE(done.putDone);
    EXPECT_GT(done.finishedAtMs, 0);

    // Presign: compact, keys in byte order.
    const auto presigns = svc_.server().requests("POST", "/api/recordings/presign");
    ASSERT_EQ(presigns.size(), 1u);
    EXPECT_EQ(presigns[0].body, R"({"contentType":"video/mp4","kind":"match","matchId":"BR1_900","sizeBytes":300000})");
    EXPECT_EQ(presigns[0].header("Authorization"), "Bearer tok-123");
    // The storage never sees the bearer.
    EXPECT_EQ(svc_.video_puts(), 1);
    EXPECT_EQ(svc_.storage_requests_with_authorization(), 0);
    EXPECT_EQ(svc_.last_put_bytes(), 300000u);
    EXPECT_EQ(svc_.last_put_content_type(), "video/mp4");
    EXPECT_EQ(svc_.thumb_puts(), 0);  // matches send no thumbnail
    // Finalize carries the sidecar's events and metadata.
    const auto fin = svc_.finalize_bodies();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(fin[0]["eventsJson"][0]["EventName"], "ChampionKill");
    EXPECT_EQ(fin[0]["durationMs"], 1800000);
    EXPECT_EQ(fin[0]["gameId"], 900);
    EXPECT_EQ(fin[0]["platformId"], "BR1");
    EXPECT_EQ(fin[0]["description"], "minha partida");
    EXPECT_EQ(svc_.finalized_ids(), std::vector<std::string>{"rec_1"});
    EXPECT_EQ(svc_.api_requests_without_bearer(), 0);

    // The listener saw the milestones in order.
    for (int i = 0; i < 2000 && find(seen().back(), id).progressPct != 100; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    std::vector<int> pct;
    for (const auto& s : seen()) {
        const UploadJob j = find(s, id);
        if (pct.empty() || pct.back() != j.progressPct) pct.push_back(j.progressPct);
    }
    EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end()));
    for (int m : {5, 15, 75, 85, 100}) EXPECT_NE(std::find(pct.begin(), pct.end(), m), pct.end()) << m;

    // The presigned address never reaches the log whole.
    EXPECT_EQ(logs.text().find("X-Amz-Signature"), std::string::npos);
    EXPECT_TRUE(logs.contains("[UploadQ] put PUT https://127.0.0.1:"));

    // The queue file holds every key of the job, its account's among them.
    const json file = json::parse(test::slurp(queue_file()));
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].size(), 20u);
    EXPECT_EQ(file[0]["account"], upload_account_of("tok-123"));
    EXPECT_EQ(file[0]["state"], "completed");
}

TEST_F(UploadQueueTest, FiveFailuresEndInFailedWithGrowingDelays) {
    LogCapture logs(dir_);
    svc_.script_presign({503, 503, 503, 503, 503});
    std::vector<int64_t> delays;
    std::mutex mu;
    on_change_ = [&](const std::vector<UploadJob>& jobs) {
        if (jobs.empty() || jobs[0].state != UploadState::retrying) return;
        std::lock_guard<std::mutex> lk(mu);
        const int64_t d = jobs[0].nextAttemptAtMs - fake_now();
        if (delays.size() < static_cast<size_t>(jobs[0].attempts)) delays.push_back(d);
    };
    q_->start();
    const std::string id = q_->enqueue(match_job("m2"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::failed); })) << logs.text();
    const UploadJob j = find(q_->snapshot(), id);
    EXPECT_EQ(j.attempts, 5);
    EXPECT_EQ(j.progressPct, 0);
    EXPECT_GT(j.finishedAtMs, 0);
    // The reply body is the service's: it stays out of the job.
    EXPECT_EQ(j.lastError, "presign: HTTP 503 ");
    {
        std::lock_guard<std::mutex> lk(mu);
        EXPECT_EQ(delays, (std::vector<int64_t>{30000, 60000, 120000, 240000}));
    }
    EXPECT_EQ(svc_.presign_bodies().size(), 5u);

    // Only retry revives a failed job; it then goes through.
    EXPECT_TRUE(q_->retry(id));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); }));
    EXPECT_FALSE(q_->retry(id));
    EXPECT_TRUE(q_->retry("ul_unknown"));
}

TEST_F(UploadQueueTest, FinalizeRejectedPresignsAgainButBusyOnlyFinalizes) {
    LogCapture logs(dir_);
    svc_.script_finalize({422});
    q_->start();
    const std::string a = q_->enqueue(match_job("m3"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, a, UploadState::completed); }));
    EXPECT_EQ(svc_.presign_bodies().size(), 2u);
    EXPECT_EQ(svc_.video_puts(), 2);
    EXPECT_TRUE(svc_.aborted_ids().empty());
    EXPECT_EQ(find(q_->snapshot(), a).cloudRecordingId, "rec_2");

    svc_.script_finalize({429, 503});
    const std::string b = q_->enqueue(match_job("m4"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, b, UploadState::completed); }));
    EXPECT_EQ(svc_.presign_bodies().size(), 3u);
    EXPECT_EQ(svc_.video_puts(), 3);
    EXPECT_EQ(svc_.finalize_bodies().size(), 5u);
    EXPECT_TRUE(logs.contains("(finalize only)"));
}

TEST_F(UploadQueueTest, FailedOrDroppedPutAbortsAndRetries) {
    LogCapture logs(dir_);
    svc_.script_put({500});
    q_->start();
    const std::string a = q_->enqueue(match_job("m5"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, a, UploadState::completed); })) << logs.text();
    EXPECT_EQ(svc_.aborted_ids(), std::vector<std::string>{"rec_1"});
    EXPECT_EQ(find(q_->snapshot(), a).attempts, 1);

    svc_.drop_next_put();
    const std::string b = q_->enqueue(match_job("m6"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, b, UploadState::completed); })) << logs.text();
    EXPECT_EQ(find(q_->snapshot(), b).attempts, 1);
    EXPECT_EQ(logs.text().find("X-Amz-Signature"), std::string::npos);
}

TEST_F(UploadQueueTest, PresignReplyProblems) {
    svc_.set_presign_body(R"({"uploadUrl":"https://x.example/u"})");
    q_->start();
    const std::string a = q_->enqueue(match_job("m7"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return find(jobs, a).attempts >= 1; }));
    EXPECT_EQ(find(q_->snapshot(), a).lastError, "presign: presign response missing fields");
    q_->cancel(a);
    svc_.set_presign_body(R"({"uploadUrl":"https://x.example/u","recordingId":42})");
    const std::string b = q_->enqueue(match_job("m8"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return find(jobs, b).attempts >= 1; }));
    EXPECT_EQ(find(q_->snapshot(), b).lastError.rfind("presign: parse: ", 0), 0u) << find(q_->snapshot(), b).lastError;
}

TEST_F(UploadQueueTest, CancelDuringThePutAbortsThatRecording) {
    LogCapture logs(dir_);
    std::string id;
    std::atomic<bool> cancelled{false};
    on_change_ = [&](const std::vector<UploadJob>& jobs) {
        // The first progress inside the PUT: cancel from the worker's own
        // notification, as a page click would land between two chunks.
        if (cancelled || jobs.empty()) return;
        if (jobs[0].state == UploadState::uploading && jobs[0].progressPct > 15 && jobs[0].progressPct < 75) {
            cancelled = true;
            q_->cancel(jobs[0].localId);
        }
    };
    q_->start();
    id = q_->enqueue(match_job("big", std::size_t{7} * 1024 * 1024));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) {
        // Cancelled, aborted, and the attempt's result written back.
        return job_in(jobs, id, UploadState::cancelled) && !svc_.aborted_ids().empty() &&
               find(jobs, id).cloudRecordingId.empty();
    })) << logs.text();
    EXPECT_TRUE(cancelled);
    const UploadJob j = find(q_->snapshot(), id);
    EXPECT_EQ(j.lastError, "cancelled by user");
    EXPECT_TRUE(j.cloudRecordingId.empty());
    EXPECT_FALSE(j.putDone);
    EXPECT_EQ(svc_.aborted_ids(), std::vector<std::string>{"rec_1"});
    EXPECT_TRUE(svc_.finalize_bodies().empty());
    // A cancelled job is not pending: the same video can be queued again.
    EXPECT_TRUE(q_->pending_video_paths().empty());
    EXPECT_FALSE(q_->retry(id));
}

// A signed token, as the service hands them out, whose subject is `who`; `n`
// tells two tokens of one account apart.
std::string token_for(const std::string& who, int n = 1) {
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string claims = json{{"n", n}, {"sub", who}}.dump();
    std::string out = "eyJhbGciOiJIUzI1NiJ9.";
    uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char c : claims) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(digits[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(digits[(acc << (6 - bits)) & 63]);
    return out + ".c2ln";
}

// The bearer tokens the recording API was sent, in order ("" for none).
std::vector<std::string> recording_bearers(peers::FakeService& svc) {
    std::vector<std::string> out;
    for (const auto& r : svc.server().requests()) {
        if (r.path.rfind("/api/recordings/", 0) != 0) continue;
        const std::string h = r.header("Authorization");
        out.push_back(h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "");
    }
    return out;
}

TEST(UploadAccount, TheSubjectOfASignedTokenElseTheTokenNamesTheAccount) {
    EXPECT_EQ(upload_account_of(""), "");
    EXPECT_EQ(upload_account_of(token_for("ana", 1)), upload_account_of(token_for("ana", 2)));
    EXPECT_NE(upload_account_of(token_for("ana")), upload_account_of(token_for("bia")));
    EXPECT_NE(upload_account_of("tok-1"), upload_account_of("tok-2"));
    for (const std::string t : {"a.b.c", "x.!!!.y", "eyJ4IjoxfQ.eyJzdWIiOjd9.s", "plain"})
        EXPECT_FALSE(upload_account_of(t).empty()) << t;
    // Nothing that logs in is kept in the file.
    EXPECT_EQ(upload_account_of("tok-123").find("tok-123"), std::string::npos);
}

TEST_F(UploadQueueTest, WaitsForLoginThenGoesOn) {
    LogCapture logs(dir_);
    q_->set_auth_token("");
    q_->start();
    const std::string id = q_->enqueue(match_job("m9"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) {
        const UploadJob j = find(jobs, id);
        return j.state == UploadState::retrying && j.lastError == "waiting for login";
    }));
    EXPECT_EQ(find(q_->snapshot(), id).attempts, 0);
    EXPECT_TRUE(logs.contains("[UploadQ] deferred " + id + ": apiUrl=1 token=0"));
    EXPECT_TRUE(svc_.presign_bodies().empty());
    // Queued while nobody was logged in: the first login takes it up as its own.
    q_->set_auth_token("tok-123");
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); }));
    EXPECT_EQ(find(q_->snapshot(), id).attempts, 0);
    EXPECT_EQ(find(q_->snapshot(), id).account, upload_account_of("tok-123"));
}

// A job is its account's: another account's login neither presigns nor
// finalizes it, it waits visibly, and its own account's next login (with a
// new token) completes it.
TEST_F(UploadQueueTest, AJobWaitsForTheAccountThatQueuedIt) {
    LogCapture logs(dir_);
    const std::string ana = token_for("ana", 1), ana_again = token_for("ana", 2), bia = token_for("bia");
    q_->set_auth_token(ana);
    svc_.script_presign({503});
    q_->start();
    const std::string id = q_->enqueue(match_job("m10"));
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return find(jobs, id).attempts == 1; }));
    q_->set_auth_token("");
    q_->set_auth_token(bia);
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) {
        const UploadJob j = find(jobs, id);
        return j.state == UploadState::retrying && j.lastError == "waiting for its account's login";
    })) << logs.text();
    EXPECT_TRUE(logs.contains("[UploadQ] held " + id + ": queued by another account"));
    EXPECT_EQ(svc_.presign_bodies().size(), 1u);
    EXPECT_TRUE(svc_.finalized_ids().empty());

    q_->set_auth_token(ana_again);
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); })) << logs.text();
    EXPECT_EQ(find(q_->snapshot(), id).attempts, 1);
    EXPECT_EQ(recording_bearers(svc_), (std::vector<std::string>{ana, ana_again, ana_again}));
}

// Logins change at every step of an upload, in an order drawn at random:
// whatever happens, every request of the recording API carries a token of
// the account that queued the job, and the job completes once, under its
// own account, in the end.
TEST_F(UploadQueueTest, LoginChangesAtAnyStepNeverCarryAJobAcrossAccounts) {
    enum class Step { presign, put, finalize, retried_presign };
    enum class Change { logout, other_account, same_account_again, renewal };
    struct Point {
        Step step;
        Change change;
    };
    std::vector<Point> points;
    for (Step s : {Step::presign, Step::put, Step::finalize, Step::retried_presign})
        for (Change c : {Change::logout, Change::other_account, Change::same_account_again, Change::renewal})
            points.push_back({s, c});
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    std::shuffle(points.begin(), points.end(), rng);
    SCOPED_TRACE("seed " + std::to_string(seed));

    LogCapture logs(dir_);
    const std::string bia = token_for("bia");
    std::set<std::string> ana_tokens;
    std::atomic<int> n{0};
    auto next_ana = [&] {
        const std::string t = token_for("ana", ++n);
        ana_tokens.insert(t);
        return t;
    };
    q_->set_auth_token(next_ana());
    q_->start();
    for (size_t round = 0; round < points.size(); ++round) {
        const Point p = points[round];
        SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(static_cast<int>(p.step)) +
                     " change " + std::to_string(static_cast<int>(p.change)));
        svc_.server().clear_requests();
        const size_t finalized_before = svc_.finalized_ids().size();
        const std::string after_change = p.change == Change::renewal ? token_for("ana", 1000 + n) : next_ana();
        ana_tokens.insert(after_change);
        std::atomic<bool> fired{false};
        // Set once the change is whole: an account change is two steps on
        // the server's thread, and a step of the test taken between them
        // would be undone by the second.
        std::atomic<bool> changed{false};
        std::atomic<int> presigns{0};
        svc_.on_recording_request([&](const peers::RecordedRequest& r) {
            const bool presign = r.path == "/api/recordings/presign";
            if (presign) ++presigns;
            const bool here = (p.step == Step::presign && presign) ||
                              (p.step == Step::retried_presign && presign && presigns == 2) ||
                              (p.step == Step::put && r.path.rfind("/storage/put/", 0) == 0) ||
                              (p.step == Step::finalize && r.path.size() > 9 &&
                               r.path.compare(r.path.size() - 9, 9, "/finalize") == 0);
            if (!here || fired.exchange(true)) return;
            switch (p.change) {
                case Change::logout:
                    q_->set_auth_token("");
                    break;
                case Change::other_account:
                    q_->set_auth_token("");
                    q_->set_auth_token(bia);
                    break;
                case Change::same_account_again:
                    q_->set_auth_token("");
                    q_->set_auth_token(after_change);
                    break;
                case Change::renewal:
                    q_->renew_auth_token(after_change);
                    break;
            }
            changed = true;
        });
        if (p.step == Step::retried_presign) svc_.script_presign({503});
        const std::string id = q_->enqueue(match_job("r" + std::to_string(round)));
        ASSERT_TRUE(eventually(*q_, [&](auto) { return changed.load(); })) << logs.text();
        // A finalize already sent under the account's token completes the job
        // in its library; any other step leaves the rest to the account's return.
        if ((p.change == Change::logout || p.change == Change::other_account) && p.step != Step::finalize) {
            ASSERT_TRUE(eventually(*q_, [&](auto jobs) {
                const UploadJob j = find(jobs, id);
                return j.state == UploadState::retrying && j.attempts == (p.step == Step::retried_presign ? 1 : 0);
            })) << logs.text();
        }
        if (p.change == Change::logout || p.change == Change::other_account) q_->set_auth_token(after_change);
        ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); }))
            << logs.text();
        svc_.on_recording_request(nullptr);
        EXPECT_EQ(find(q_->snapshot(), id).account, upload_account_of(after_change));
        EXPECT_EQ(svc_.finalized_ids().size(), finalized_before + 1);
        for (const std::string& bearer : recording_bearers(svc_))
            EXPECT_TRUE(ana_tokens.count(bearer)) << "sent with \"" << bearer << "\"";
    }
}

TEST_F(UploadQueueTest, EnqueueRules) {
    LogCapture logs(dir_);
    UploadJob missing;
    missing.videoPath = dir_ / "none.mp4";
    EXPECT_EQ(q_->enqueue(missing), "");
    EXPECT_TRUE(logs.contains("[UploadQ] enqueue rejected: missing video_path " + missing.videoPath));

    // Not started: jobs stay queued.
    UploadJob j = match_job("e1");
    j.localId = "ul_00000000000000aa";
    const std::string a = q_->enqueue(j);
    EXPECT_EQ(a, "ul_00000000000000aa");
    EXPECT_EQ(q_->enqueue(match_job("e1")), a);  // same video while pending
    const auto jobs = q_->snapshot();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].kind, "match");
    EXPECT_EQ(jobs[0].sizeBytes, 300000);
    EXPECT_EQ(q_->pending_video_paths(), std::set<std::string>{j.videoPath});
    EXPECT_TRUE(q_->cancel(a));
    EXPECT_FALSE(q_->cancel("ul_nothing"));
    EXPECT_NE(q_->enqueue(match_job("e1")), a);  // once finished, a new job
    EXPECT_EQ(q_->snapshot().size(), 2u);
    EXPECT_EQ(UploadQueue::state_str(static_cast<UploadState>(9)), "unknown");
    EXPECT_EQ(UploadQueue::state_str(UploadState::retrying), "retrying");
}

TEST_F(UploadQueueTest, CancelOfAWaitingJobLeavesItsAbortToTheWorker) {
    UploadJob waiting;
    waiting.localId = "ul_00000000000000bb";
    waiting.videoPath = "/v/w.mp4";
    waiting.state = UploadState::retrying;
    waiting.cloudRecordingId = "rec_77";
    waiting.putDone = true;
    UploadJob plain;
    plain.localId = "ul_00000000000000cc";
    plain.videoPath = "/v/p.mp4";
    test::spit(queue_file(), json::array({upload_job_to_json(waiting), upload_job_to_json(plain)}).dump());
    // Not started: the cancels change the loaded list; the abort waits for
    // the worker, never sent from the caller's (the UI's) thread.
    q_->set_api_url("");
    q_->start();
    q_->stop();
    q_->set_api_url(svc_.api_base());
    EXPECT_TRUE(q_->cancel("ul_00000000000000bb"));
    EXPECT_TRUE(q_->cancel("ul_00000000000000cc"));
    EXPECT_TRUE(svc_.aborted_ids().empty());
    q_->start();
    ASSERT_TRUE(eventually(*q_, [&](auto) { return !svc_.aborted_ids().empty(); }));
    EXPECT_EQ(svc_.aborted_ids(), std::vector<std::string>{"rec_77"});
    const auto jobs = q_->snapshot();
    EXPECT_EQ(jobs[0].state, UploadState::cancelled);
    EXPECT_EQ(jobs[0].lastError, "cancelled by user");
    EXPECT_GT(jobs[0].finishedAtMs, 0);
    EXPECT_EQ(json::parse(test::slurp(queue_file()))[1]["state"], "cancelled");
}

// The storage host stops reading mid-PUT, or answers a byte every 1.5 s:
// the page's cancel and the program's stop still end the upload at once.
// A cancel ends the job cancelled with its recording aborted, a stop leaves
// it queued for the next start without waiting out the worker. The limits
// here are 60 s without progress; "at once" is asserted as under 2 s to give
// a loaded two-core machine room.
TEST_F(UploadQueueTest, CancelAndStopEndAStalledOrTrickledUploadAtOnce) {
    for (const bool stalled : {true, false}) {
        for (const bool by_stop : {false, true}) {
            SCOPED_TRACE(std::string(stalled ? "stalled" : "trickled") + (by_stop ? " / stop" : " / cancel"));
            LogCapture logs(dir_);
            peers::HungPeer hung;
            peers::TricklePeer trickle;
            const std::string host = stalled ? hung.origin("http") : trickle.origin();
            const std::string name = std::string(stalled ? "s" : "t") + (by_stop ? "1" : "0");
            const std::string rec = "rec_" + name;
            svc_.set_presign_body(R"({"uploadUrl":")" + host + R"(/u","recordingId":")" + rec + R"("})");
            q_->start();
            const std::string id = q_->enqueue(match_job(name, stalled ? std::size_t{48} << 20 : 300000));
            ASSERT_FALSE(id.empty());
            const auto in_put = std::chrono::steady_clock::now() + 20s;
            while (std::chrono::steady_clock::now() < in_put && (stalled ? hung.accepted() : trickle.writes()) == 0)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(300ms);  // well inside the stall
            ASSERT_TRUE(job_in(q_->snapshot(), id, UploadState::uploading)) << logs.text();

            const auto asked = std::chrono::steady_clock::now();
            if (by_stop) {
                q_->stop();
                EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
                EXPECT_FALSE(logs.contains("detaching"));
                const UploadJob j = find(q_->snapshot(), id);
                EXPECT_EQ(j.state, UploadState::queued);
                EXPECT_EQ(j.attempts, 0);
                EXPECT_EQ(json::parse(test::slurp(queue_file()))[0]["state"], "queued");
            } else {
                EXPECT_TRUE(q_->cancel(id));
                // The page's answer: it waits on no request, only on the
                // queue file's save, whose flush to disk can take a second
                // on a loaded machine.
                EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
                EXPECT_TRUE(eventually(
                    *q_,
                    [&](auto jobs) {
                        return job_in(jobs, id, UploadState::cancelled) && find(jobs, id).cloudRecordingId.empty();
                    },
                    2s))
                    << logs.text();
                EXPECT_EQ(find(q_->snapshot(), id).lastError, "cancelled by user");
                EXPECT_TRUE(eventually(
                    *q_,
                    [&](auto) {
                        const auto ids = svc_.aborted_ids();
                        return std::find(ids.begin(), ids.end(), rec) != ids.end();
                    },
                    5s));
                q_->stop();
            }
            // The next case starts from an empty queue.
            std::filesystem::remove(queue_file());
        }
    }
}

// A cancel answers at once while the worker's request to the service
// trickles, and the stop ends that request too; a service request ends at
// its whole-request deadline however the host trickles.
TEST_F(UploadQueueTest, ATricklingServiceHoldsNeitherThePageNorTheStop) {
    LogCapture logs(dir_);
    peers::TricklePeer trickle;
    UploadQueueOptions options;
    options.request_deadline_ms = 2500;
    UploadQueue q(clock_, options);
    q.set_queue_file(queue_file());
    q.set_api_url(trickle.origin() + "/api");
    q.set_auth_token("tok-123");
    q.start();
    const std::string a = q.enqueue(match_job("a"));
    // The presign trickles: it ends at its deadline as a failed attempt.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        q, [&](auto jobs) { return find(jobs, a).attempts == 1; }, 10s))
        << logs.text();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 8s);  // the trickled answer alone takes a minute
    EXPECT_EQ(find(q.snapshot(), a).lastError, "presign: HTTP 200 WinHttpQueryDataAvailable falhou, erro: 12002");

    // A job waiting with its recording presigned, cancelled from the page:
    // the abort goes out from the worker, into the trickle.
    UploadJob waiting = match_job("w");
    const std::string w = q.enqueue(waiting);
    ASSERT_TRUE(eventually(
        q, [&](auto jobs) { return find(jobs, w).attempts == 1; }, 10s));
    ASSERT_TRUE(q.cancel(a));  // no cloud id: nothing to abort
    const int before = trickle.requests();
    {
        // The presign of an attempt left a cloud id only on success; give
        // the waiting job one as a resumed queue file would.
        q.stop();
        json file = json::parse(test::slurp(queue_file()));
        for (auto& e : file) {
            if (e["localId"] == w) e["cloudRecordingId"] = "rec_55";
        }
        test::spit(queue_file(), file.dump());
        q.start();
    }
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(q.cancel(w));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);  // as above: the save, never the trickle
    // The abort itself in the trickle, not merely some request.
    const auto abort_sent = [&] {
        const auto lines = trickle.request_lines();
        return std::find(lines.begin() + before, lines.end(), "POST /api/recordings/rec_55/abort HTTP/1.1") !=
               lines.end();
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!abort_sent() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(abort_sent()) << ::testing::PrintToString(trickle.request_lines()) << "\n" << logs.text();
    std::this_thread::sleep_for(300ms);  // the abort is in the trickle
    asked = std::chrono::steady_clock::now();
    q.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_FALSE(logs.contains("detaching"));
    EXPECT_TRUE(logs.contains("[UploadQ] abort rec_55 status="));  // sent, and ended by the stop
}

TEST_F(UploadQueueTest, BadQueueFileKeepsACopyAndTheJobsBeforeIt) {
    LogCapture logs(dir_);
    // The earlier build writes only 16 keys; the third element is broken.
    const std::string original = R"([
    {"localId":"ul_1","matchId":"BR1_1","videoPath":"/v/1.mp4","sidecarPath":"","kind":"match",
     "parentRecordingId":"","sizeBytes":10,"durationMs":5.9,"enqueuedAtMs":1,"nextAttemptAtMs":1,
     "attempts":4,"state":"failed","progressPct":0,"lastError":"x","cloudRecordingId":"","publicUrl":""},
    7,
    {"localId":"ul_3","lastError":null},
    {"localId":"ul_4"}
  ])";
    test::spit(queue_file(), original);
    q_->set_api_url("");  // keep the worker from touching the jobs
    q_->start();
    const auto jobs = q_->snapshot();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].localId, "ul_1");
    EXPECT_EQ(jobs[0].state, UploadState::failed);
    EXPECT_EQ(jobs[0].durationMs, 5);
    EXPECT_EQ(jobs[0].description, "");
    EXPECT_FALSE(jobs[0].putDone);
    EXPECT_EQ(jobs[1].localId.rfind("ul_", 0), 0u);  // not an object: a job of defaults, with an id of its own
    EXPECT_TRUE(logs.contains("[UploadQ] load: parse error "));
    EXPECT_EQ(test::slurp(queue_file() + ".bad"), original);
    EXPECT_EQ(json::parse(test::slurp(queue_file())).size(), 2u);
}

TEST_F(UploadQueueTest, HostileNumbersAndIdsInTheQueueFile) {
    LogCapture logs(dir_);
    // The real clock: the fault was a wait too long for it, which returned at once.
    q_ = std::make_unique<UploadQueue>(platform::real_clock());
    q_->set_queue_file(queue_file());
    q_->set_api_url(svc_.api_base());
    q_->set_auth_token("tok-123");
    const std::string text = R"([
    {"localId":"dup","videoPath":"/v/far.mp4","state":"queued","nextAttemptAtMs":9000000000000000000,
     "attempts":2147483647,"sizeBytes":1e300,"durationMs":-1e300,"enqueuedAtMs":18446744073709551615},
    {"localId":"dup","videoPath":"/v/second.mp4","state":"failed","attempts":5},
    {"localId":"","videoPath":"/v/third.mp4","state":"failed","attempts":5}
  ])";
    test::spit(queue_file(), text);
    q_->start();
    auto jobs = q_->snapshot();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].localId, "dup");  // the first keeps its id
    EXPECT_NE(jobs[1].localId, "dup");
    EXPECT_NE(jobs[2].localId, "");
    EXPECT_NE(jobs[1].localId, jobs[2].localId);
    EXPECT_TRUE(logs.contains("[UploadQ] load: id \"dup\" repeated or empty, now " + jobs[1].localId));
    EXPECT_LE(jobs[0].nextAttemptAtMs, UploadQueue::now_ms() + kDay);
    EXPECT_EQ(jobs[0].sizeBytes, INT64_MAX);
    EXPECT_EQ(jobs[0].durationMs, INT64_MIN);
    EXPECT_EQ(jobs[0].enqueuedAtMs, INT64_MAX);
    EXPECT_EQ(jobs[0].attempts, INT32_MAX);

    // The far job leaves the worker waiting, not spinning.
    timespec a{}, b{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    std::this_thread::sleep_for(300ms);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    const double cpu_s = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
    EXPECT_LT(cpu_s, 0.15);

    // A new job does not wait behind it.
    const std::string id = q_->enqueue(match_job("fresh"));
    ASSERT_TRUE(eventually(*q_, [&](const auto& s) { return job_in(s, id, UploadState::completed); }));
    EXPECT_FALSE(job_in(q_->snapshot(), "dup", UploadState::completed));
}

TEST_F(UploadQueueTest, PruneAndRestartOfInterruptedJobs) {
    const int64_t now = fake_now();
    auto job = [&](const char* id, const char* state, int64_t finished, int64_t enqueued) {
        UploadJob j;
        j.localId = id;
        j.videoPath = std::string("/v/") + id;
        j.state = state == std::string("completed")   ? UploadState::completed
                  : state == std::string("cancelled") ? UploadState::cancelled
                  : state == std::string("failed")    ? UploadState::failed
                                                      : UploadState::uploading;
        j.finishedAtMs = finished;
        j.enqueuedAtMs = enqueued;
        j.progressPct = 40;
        return upload_job_to_json(j);
    };
    json file = json::array(
        {job("old_done", "completed", now - 7 * kDay - 1, 1), job("new_done", "completed", now - 7 * kDay + 1000, 1),
         job("old_cancel", "cancelled", 0, now - kDay - 1), job("new_cancel", "cancelled", 0, now - kDay + 1000),
         job("old_failed", "failed", now - 400 * kDay, 1), job("no_times", "completed", 0, 0),
         job("was_uploading", "uploading", 0, now - 400 * kDay)});
    test::spit(queue_file(), file.dump());
    q_->set_api_url("");
    q_->start();
    std::vector<std::string> ids;
    for (const auto& j : q_->snapshot()) ids.push_back(j.localId);
    EXPECT_EQ(ids, (std::vector<std::string>{"new_done", "new_cancel", "old_failed", "no_times", "was_uploading"}));
    // The interrupted job is queued again from 0 %; without an API base it
    // then waits for the login.
    ASSERT_FALSE(seen().empty());
    const UploadJob first = find(seen().front(), "was_uploading");
    EXPECT_TRUE(first.state == UploadState::queued || first.state == UploadState::uploading);
    EXPECT_EQ(first.progressPct, 0);
}

TEST_F(UploadQueueTest, StartClearsScratchFilesButNotFolders) {
    auto const shared_store = std::make_shared<RecordingStore>(dir_ / "recs");
    RecordingStore& store = *shared_store;
    std::filesystem::create_directories(store.tmp_dir() + "/keep");
    test::spit(store.tmp_dir() + "/stale.recut.webm", "x");
    test::spit(store.tmp_dir() + "/keep/inner", "x");
    q_->set_store(shared_store);
    q_->start();
    EXPECT_FALSE(std::filesystem::exists(store.tmp_dir() + "/stale.recut.webm"));
    EXPECT_TRUE(std::filesystem::exists(store.tmp_dir() + "/keep/inner"));
    q_->stop();
    q_->stop();  // a second stop does nothing
}

// A scratch folder that is a link to the user's own folder is not cleared
// at start: what is there stays, however it is named.
TEST_F(UploadQueueTest, StartLeavesAScratchFolderThatIsALinkAlone) {
    auto const shared_store = std::make_shared<RecordingStore>(dir_ / "recs");
    const std::string videos = dir_ / "Videos";
    std::filesystem::create_directories(videos);
    for (const char* name : {"wedding.mp4", "clip_1.recut.webm"}) test::spit(videos + "/" + name, "mine");
    std::filesystem::create_directories(shared_store->clips_dir());
    std::filesystem::create_directory_symlink(videos, shared_store->clips_dir() + "/_tmp");
    q_->set_store(shared_store);
    q_->start();
    q_->stop();
    for (const char* name : {"wedding.mp4", "clip_1.recut.webm"})
        EXPECT_EQ(test::slurp(videos + "/" + name), "mine") << name;
}

TEST(UploadHelpers, MimeAndLoggableUrl) {
    EXPECT_EQ(mime_for_path("/a/b.WEBM"), "video/webm");
    EXPECT_EQ(mime_for_path("/a/b.webm"), "video/webm");
    EXPECT_EQ(mime_for_path("/a/b.mp4"), "video/mp4");
    EXPECT_EQ(mime_for_path("/a/b.mkv"), "video/mp4");
    EXPECT_EQ(mime_for_path("/a/b"), "video/mp4");
    EXPECT_EQ(loggable_url("https://s.example/b/k.mp4?X-Amz-Signature=abc"), "https://s.example/b/k.mp4");
    EXPECT_EQ(loggable_url("https://s.example/b"), "https://s.example/b");
}

TEST(UploadHelpers, ClipEventsOnTheClipTimeline) {
    // A clip sidecar with the wrong type where a number belongs is unusable.
    EXPECT_FALSE(clip_events_from_parent(json::parse(R"({"startMs":["x"],"endMs":5})"),
                                         json::parse(R"({"events":[{"videoOffsetMs":1}]})")));
    const json parent{{"timelineOffsetMs", 0},
                      {"events", json::array({{{"videoOffsetMs", 31000}, {"EventName", "A"}},
                                              {{"videoOffsetMs", 12000}, {"EventName", "B"}},
                                              {{"videoOffsetMs", 50000}, {"EventName", "C"}},
                                              "junk"})}};
    const json montage{
        {"montage", true},
        {"segments", json::array({{{"startMs", 10000}, {"endMs", 15000}}, {{"startMs", 30000}, {"endMs", 32000}}})}};
    auto ev = clip_events_from_parent(montage, parent);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->size(), 2u);
    EXPECT_EQ((*ev)[0]["EventName"], "B");
    EXPECT_EQ((*ev)[0]["videoOffsetMs"], 2000);
    EXPECT_EQ((*ev)[1]["EventName"], "A");
    EXPECT_EQ((*ev)[1]["videoOffsetMs"], 6000);
    EXPECT_EQ((*ev)[1]["parentOffsetMs"], 31000);
    // Trimmed to its 3rd..7th second: the events there, placed on the trim.
    json trimmed = montage;
    trimmed["startMs"] = 3000;
    trimmed["endMs"] = 7000;
    ev = clip_events_from_parent(trimmed, parent);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->size(), 1u) << ev->dump();
    EXPECT_EQ((*ev)[0]["EventName"], "A");
    EXPECT_EQ((*ev)[0]["videoOffsetMs"], 3000);
    EXPECT_EQ((*ev)[0]["parentOffsetMs"], 31000);
    // Its whole length, as a montage is cut, is no trim.
    trimmed["startMs"] = 0;
    trimmed["endMs"] = 7000;
    EXPECT_EQ(clip_events_from_parent(trimmed, parent), clip_events_from_parent(montage, parent));

    const json clip{{"startMs", 11000}, {"endMs", 13000}};
    json shifted = parent;
    shifted["timelineOffsetMs"] = -1000;
    ev = clip_events_from_parent(clip, shifted);
    ASSERT_TRUE(ev);
    ASSERT_EQ(ev->size(), 1u);
    EXPECT_EQ((*ev)[0]["videoOffsetMs"], 0);  // 12000 - 1000 on a clip starting at 11000
    EXPECT_FALSE(clip_events_from_parent(json{{"startMs", 5}, {"endMs", 5}}, parent));
    EXPECT_FALSE(clip_events_from_parent(clip, json::object()));
}

TEST_F(UploadQueueTest, ClipFindsItsParentAndSendsItsThumbnail) {
    LogCapture logs(dir_);
    auto const shared_store = std::make_shared<RecordingStore>(dir_ / "recs");
    RecordingStore& store = *shared_store;
    std::filesystem::create_directories(store.clips_dir());
    q_->set_store(shared_store);
    const std::string clip = store.clips_dir() + "/clip_900_15000.webm";
    write_bytes(clip, 50000);
    write_bytes(store.clips_dir() + "/clip_900_15000.jpg", 1000);
    test::spit(store.clips_dir() + "/clip_900_15000.json", json{{"kind", "clip"},
                                                                {"parentGameId", 900},
                                                                {"startMs", 10000},
                                                                {"endMs", 20000},
                                                                {"events", json::array({{{"own", true}}})}}
                                                               .dump());
    UploadJob j;
    j.videoPath = clip;
    j.sidecarPath = store.clips_dir() + "/clip_900_15000.json";
    j.kind = "clip";
    j.matchId = "BR1_900/../../admin";
    q_->start();
    const std::string id = q_->enqueue(j);
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); })) << logs.text();
    // No match job had a cloud id: the service was asked, with the id as one
    // encoded path segment, and said 404.
    EXPECT_EQ(svc_.by_match_paths(), std::vector<std::string>{"/api/recordings/by-match/BR1_900%2F..%2F..%2Fadmin"});
    EXPECT_TRUE(logs.contains("[UploadQ] by-match lookup failed status=404"));
    const auto presign = svc_.presign_bodies().at(0);
    EXPECT_FALSE(presign.contains("parentRecordingId"));
    EXPECT_EQ(presign["contentType"], "video/webm");
    EXPECT_EQ(presign["kind"], "clip");
    EXPECT_EQ(svc_.thumb_puts(), 1);
    EXPECT_EQ(svc_.storage_requests_with_authorization(), 0);
    // The parent recording is not on disk: the clip's own events go out.
    EXPECT_EQ(svc_.finalize_bodies().at(0)["eventsJson"][0]["own"], true);

    // A second clip of a match whose own job has a cloud id takes it from the list.
    UploadJob m = match_job("parent");
    m.matchId = "BR1_901";
    const std::string mid = q_->enqueue(m);
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, mid, UploadState::completed); }));
    const std::string parent_cloud = find(q_->snapshot(), mid).cloudRecordingId;
    const std::string clip2 = store.clips_dir() + "/c2.webm";
    write_bytes(clip2, 1000);
    j.videoPath = clip2;
    j.matchId = "BR1_901";
    const std::string id2 = q_->enqueue(j);
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id2, UploadState::completed); }));
    EXPECT_EQ(svc_.presign_bodies().back()["parentRecordingId"], parent_cloud);
    EXPECT_EQ(svc_.by_match_paths().size(), 1u);
    EXPECT_TRUE(logs.contains("[UploadQ] thumb file missing: " + store.clips_dir() + "/c2.jpg"));
}

TEST_F(UploadQueueTest, AdjustedClipIsCutAgainFromItsParent) {
    LogCapture logs(dir_);
    auto const shared_store = std::make_shared<RecordingStore>(dir_ / "recs");
    RecordingStore& store = *shared_store;
    std::filesystem::create_directories(store.clips_dir());
    const std::string parent_video = dir_ / "recs/yonu_20260101_120000.mp4";
    ASSERT_TRUE(test::make_recording(parent_video, 12));
    json events = json::array(
        {{{"videoOffsetMs", 4000}, {"EventName", "Kill"}}, {{"videoOffsetMs", 11000}, {"EventName", "Late"}}});
    ASSERT_FALSE(store
                     .write_sidecar(parent_video, 900, "BR1", "Nome", "BR1", "puuid", "Ahri", 1, 12000, events,
                                    json::array(), json::array(), nullptr)
                     .empty());
    const std::string clip = store.clips_dir() + "/clip_900_5000.webm";
    write_bytes(clip, 4000);
    test::spit(store.clips_dir() + "/clip_900_5000.json", json{{"kind", "clip"},
                                                               {"parentGameId", 900},
                                                               {"startMs", 3000},
                                                               {"endMs", 7000},
                                                               {"needsRecut", true},
                                                               {"remixTracks", json::array({1, "x"})}}
                                                              .dump());
    q_->set_store(shared_store);
    q_->set_ffmpeg_path(test::ffmpeg_bin());
    q_->start();
    UploadJob j;
    j.videoPath = clip;
    j.sidecarPath = store.clips_dir() + "/clip_900_5000.json";
    j.kind = "clip";
    j.matchId = "BR1_900";
    const std::string id = q_->enqueue(j);
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); })) << logs.text();
    EXPECT_TRUE(logs.contains("[UploadQ] recut starting parent=" + parent_video + " range=3000..7000ms"));
    EXPECT_TRUE(logs.contains("[UploadQ] re-cut ok " + store.tmp_dir() + "/clip_900_5000.recut.webm"));
    // The re-cut file went up, not the stale clip, and is gone afterwards.
    EXPECT_GT(svc_.last_put_bytes(), 4000u);
    EXPECT_EQ(svc_.last_put_content_type(), "video/webm");
    EXPECT_FALSE(std::filesystem::exists(store.tmp_dir() + "/clip_900_5000.recut.webm"));
    // The parent's events on the clip's timeline.
    const json fin = svc_.finalize_bodies().at(0);
    ASSERT_EQ(fin["eventsJson"].size(), 1u);
    EXPECT_EQ(fin["eventsJson"][0]["videoOffsetMs"], 1000);
    EXPECT_EQ(fin["eventsJson"][0]["parentOffsetMs"], 4000);
}

// A trimmed montage: its range is on the montage's own timeline. What goes
// up is that part of the montage, not the match's first seconds. The match
// sounds 300 Hz for its first 6 s, then 1500 Hz; the montage holds only
// the later moments.
TEST_F(UploadQueueTest, AnAdjustedMontageUploadsItsOwnMomentsWithinTheTrim) {
    using namespace std::chrono_literals;
    LogCapture logs(dir_);
    auto const shared_store = std::make_shared<RecordingStore>(dir_ / "recs");
    RecordingStore& store = *shared_store;
    std::filesystem::create_directories(store.clips_dir());
    const std::string parent_video = dir_ / "recs/yonu_20260101_120000.mp4";
    test::tool_output({test::ffmpeg_bin(),
                       "-v",
                       "error",
                       "-y",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc2=size=160x90:rate=15:duration=12",
                       "-f",
                       "lavfi",
                       "-i",
                       "aevalsrc=sin(2*PI*if(lt(t\\,6)\\,300\\,1500)*t):s=48000:d=12",
                       "-map",
                       "0:v",
                       "-map",
                       "1:a",
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-pix_fmt",
                       "yuv420p",
                       "-c:a",
                       "aac",
                       parent_video});
    ASSERT_NEAR(test::tone_hz(parent_video, 0), 900, 200);  // both tones, half each
    ASSERT_FALSE(store
                     .write_sidecar(parent_video, 900, "BR1", "Nome", "BR1", "puuid", "Ahri", 1, 12000, json::array(),
                                    json::array(), json::array(), nullptr)
                     .empty());
    MontageCutInput m;
    m.videoPath = parent_video;
    m.outDir = store.clips_dir();
    m.ffmpegPath = test::ffmpeg_bin();
    m.segments = {{7000, 11000}};
    m.durationMs = 12000;
    m.gameId = 900;
    const ClipGenerated montage = ClipGenerator::cut_montage(m);
    ASSERT_FALSE(montage.videoPath.empty()) << logs.text();
    // The trim as the clip adjustment writes it.
    json side = json::parse(test::slurp(montage.sidecarPath));
    side["startMs"] = 500;
    side["endMs"] = 3500;
    side["anchorOffsetMs"] = 2000;
    side["durationMs"] = 3000;
    side["needsRecut"] = true;
    test::spit(montage.sidecarPath, side.dump());

    q_->set_store(shared_store);
    q_->set_ffmpeg_path(test::ffmpeg_bin());
    svc_.delay_next_put(5s);  // the re-cut file stays while its PUT is held
    q_->start();
    UploadJob j;
    j.videoPath = montage.videoPath;
    j.sidecarPath = montage.sidecarPath;
    j.kind = "clip";
    j.matchId = "BR1_900";
    const std::string id = q_->enqueue(j);
    ASSERT_TRUE(svc_.wait_for_video_put(1, 120s)) << logs.text();
    const std::string recut =
        store.tmp_dir() + "/" + std::filesystem::path(montage.videoPath).stem().string() + ".recut.webm";
    ASSERT_TRUE(std::filesystem::exists(recut)) << logs.text();
    EXPECT_EQ(svc_.last_put_bytes(), std::filesystem::file_size(recut));
    EXPECT_NEAR(test::probe_duration_s(recut), 3.0, 0.5);
    EXPECT_NEAR(test::tone_hz(recut, 0), 1500, 40);
    ASSERT_TRUE(eventually(*q_, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); })) << logs.text();
    EXPECT_TRUE(logs.contains("[UploadQ] recut starting montage=" + montage.videoPath + " range=500..3500ms"))
        << logs.text();
}

// An adjusted clip whose re-cut cannot be made uploads nothing: the whole
// clip would publish what the user cut away. A cut that can never be made
// (the parent gone, a range the cut refuses) fails the job at once; one that
// a later attempt may make (the scratch folder replaced by a link) waits
// for its retry.
TEST_F(UploadQueueTest, AnAdjustedClipThatCannotBeCutAgainUploadsNothing) {
    LogCapture logs(dir_);
    auto const shared_store = std::make_shared<RecordingStore>(dir_ / "recs");
    RecordingStore& store = *shared_store;
    std::filesystem::create_directories(store.clips_dir());
    const std::string parent_video = dir_ / "recs/yonu_20260101_120000.mp4";
    ASSERT_TRUE(test::make_recording(parent_video, 12));
    ASSERT_FALSE(store
                     .write_sidecar(parent_video, 901, "BR1", "Nome", "BR1", "puuid", "Ahri", 1, 12000, json::array(),
                                    json::array(), json::array(), nullptr)
                     .empty());
    std::filesystem::create_directories(dir_ / "elsewhere");
    std::filesystem::create_directory_symlink(dir_ / "elsewhere", store.clips_dir() + "/_tmp");
    struct Case {
        const char* name;
        json sidecar;
        const char* error;
        UploadState state;
    };
    const std::vector<Case> cases = {
        {"gone",
         {{"parentGameId", 900}, {"startMs", 3000}, {"endMs", 7000}},
         "recut failed: parent match unavailable (already rotated)",
         UploadState::failed},
        {"short",
         {{"parentGameId", 901}, {"startMs", 3000}, {"endMs", 4500}},
         "recut failed: range too short for a cut",
         UploadState::failed},
        {"montage",
         {{"parentGameId", 901}, {"montage", true}, {"startMs", 500}, {"endMs", 3500}},
         "recut failed: scratch folder unusable",
         UploadState::retrying},
    };
    q_->set_store(shared_store);
    q_->set_ffmpeg_path(test::ffmpeg_bin());
    q_->start();
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        const std::string clip = store.clips_dir() + "/" + c.name + ".webm";
        write_bytes(clip, 4000);
        json side = c.sidecar;
        side["kind"] = "clip";
        side["needsRecut"] = true;
        test::spit(store.clips_dir() + "/" + c.name + ".json", side.dump());
        UploadJob j;
        j.videoPath = clip;
        j.sidecarPath = store.clips_dir() + "/" + c.name + ".json";
        j.kind = "clip";
        j.matchId = "BR1_901";
        ids.push_back(q_->enqueue(j));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(eventually(*q_,
                               [&](auto jobs) {
                                   const UploadJob job = find(jobs, ids[i]);
                                   return job.lastError == cases[i].error && job.state == cases[i].state;
                               }))
            << cases[i].name << ": " << logs.text();
    }
    EXPECT_TRUE(svc_.presign_bodies().empty());
    EXPECT_EQ(svc_.last_put_bytes(), 0u);
    EXPECT_TRUE(
        logs.contains("o clipe ajustado nao foi cortado de novo (parent match unavailable (already rotated)); "
                      "nada enviado"));
}

// The desktop program dies (SIGKILL) while its upload is on the wire; the
// next start finds the job in the queue file and finishes it.
TEST(UploadQueueRestart, KilledMidUploadResumesFromTheQueueFile) {
    TempDir dir;
    LogCapture logs(dir);
    peers::FakeService svc;
    ASSERT_TRUE(svc.start());
    const std::string queue = dir / "upload-queue.json";
    const std::string video = dir / "match.mp4";
    write_bytes(video, 500000);
    svc.delay_next_put(60s);  // the first PUT hangs with its body delivered

    platform::ChildProcess child;
    platform::SpawnOptions opt;
    opt.argv = {YONU_UPLOAD_CHILD, queue, svc.api_base(), "tok-123", svc.ca_file(), video};
    opt.stdout_mode = platform::StreamMode::Pipe;
    opt.env = {{"YONU_DEBUG_LOG", dir / "child.log"}};
    ASSERT_TRUE(child.start(opt));
    std::string id;
    ASSERT_EQ(child.read_stdout_line(id, 20s), platform::PipeRead::Data);
    ASSERT_TRUE(svc.wait_for_video_put(1, 30s));
    // The file says "uploading" with the slot presigned.
    const json before = json::parse(test::slurp(queue));
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["localId"], id);
    EXPECT_EQ(before[0]["state"], "uploading");
    ASSERT_TRUE(child.kill());
    child.wait();
    EXPECT_TRUE(child.killed_by_signal());

    platform::set_default_ca_file(svc.ca_file());
    auto clock = std::make_shared<testing::FakeClock>();
    UploadQueue q(clock);
    std::vector<UploadState> first_states;
    std::mutex mu;
    q.set_listener([&](const std::vector<UploadJob>& jobs) {
        std::lock_guard<std::mutex> lk(mu);
        if (!jobs.empty()) first_states.push_back(jobs[0].state);
    });
    q.set_queue_file(queue);
    q.set_api_url(svc.api_base());
    q.set_auth_token("tok-123");
    q.start();
    ASSERT_TRUE(eventually(q, [&](auto jobs) { return job_in(jobs, id, UploadState::completed); })) << logs.text();
    q.stop();
    {
        std::lock_guard<std::mutex> lk(mu);
        ASSERT_FALSE(first_states.empty());
        EXPECT_EQ(first_states.front(), UploadState::queued);
    }
    EXPECT_EQ(svc.video_puts(), 2);
    EXPECT_EQ(svc.last_put_bytes(), 500000u);
    const json after = json::parse(test::slurp(queue));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["state"], "completed");
    EXPECT_EQ(after[0]["videoPath"], video);
    svc.stop();
}

}  // namespace
}  // namespace yonu
