// The earlier build's upload queue: a clip asking for a re-cut is cut from
// its parent by a stream copy (an argument vector, whatever the paths hold)
// and sent whole in one PUT.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop/clips/upload_queue.h"
#include "desktop/recording/recording_store.h"
#include "desktop/util/debug_log.h"
#include "platform/child_process.h"
#include "platform/http.h"
#include "previous/shell/choices.h"
#include "service/fake_service.h"

namespace yonu::previous {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Queues one clip and waits (30 s at most) until the queue has sent it; the
// queue is stopped either way.
bool send_clip(UploadQueue& q, std::string const& match_id, std::string const& video, std::string const& sidecar) {
    UploadJob job;
    job.localId = UploadQueue::make_local_id();
    job.matchId = match_id;
    job.videoPath = video;
    job.sidecarPath = sidecar;
    job.kind = "clip";
    q.enqueue(job);
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
        auto const jobs = q.snapshot();
        done = !jobs.empty() && jobs[0].state == UploadState::completed;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    q.stop();
    return done;
}

TEST(PreviousUploadQueueTest, ReCutClipIsCopiedFromItsParentAndSentWhole) {
    fs::path const dir = fs::temp_directory_path() / ("yonu_prev_queue_" + std::to_string(::getpid()));
    fs::path const recs = dir / "it's \"recs\" $HOME";
    fs::create_directories(recs / "clips");
    std::string const log = (dir / "debug.log").string();
    set_debug_log_path_for_tests(log);

    std::string const parent = (recs / "yonu_20250101_120000.mp4").string();
    platform::ChildProcess make;
    platform::SpawnOptions o;
    o.argv = {
        std::string(YONU_BIN_DIR) + "/ffmpeg",     "-nostdin", "-loglevel", "error",   "-f",        "lavfi", "-i",
        "testsrc=size=160x90:rate=15:duration=12", "-c:v",     "libx264",   "-preset", "ultrafast", "-y",    parent};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    ASSERT_TRUE(make.start(o));
    ASSERT_EQ(make.wait(), 0);
    auto const shared_store = std::make_shared<RecordingStore>(recs.string());
    RecordingStore& store = *shared_store;
    ASSERT_FALSE(store.write_sidecar(parent, 55, "BR1", "Ana", "BR1", "p", "Ahri", 1, 12000, json::array()).empty());

    std::string const clip = (recs / "clips" / "clip_55_6000.webm").string();
    std::ofstream(clip) << "old clip";
    std::ofstream(recs / "clips" / "clip_55_6000.json")
        << json{{"kind", "clip"}, {"parentGameId", 55}, {"startMs", 2000}, {"endMs", 8000}, {"needsRecut", true}}
               .dump();

    peers::FakeService svc;
    ASSERT_TRUE(svc.start());
    platform::set_default_ca_file(svc.ca_file());
    UploadQueue q(platform::real_clock(), previous_upload_queue_options());
    q.set_queue_file((dir / "upload-queue.json").string());
    q.set_api_url(svc.api_base());
    q.set_auth_token("tok");
    q.set_store(shared_store);
    q.set_ffmpeg_path(std::string(YONU_BIN_DIR) + "/ffmpeg");
    q.start();
    bool const done = send_clip(q, "BR1_55", clip, (recs / "clips" / "clip_55_6000.json").string());
    std::string const text = read_text(log);
    ASSERT_TRUE(done) << text;
    std::string const recut = (recs / "clips" / "clip_55_6000.recut.mp4").string();
    EXPECT_NE(text.find("[UploadQ] re-cut ok " + recut), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(recut));  // removed once sent
    EXPECT_EQ(svc.video_puts(), 1);
    EXPECT_GT(svc.last_put_bytes(), 100u);
    EXPECT_EQ(svc.last_put_content_type(), "video/mp4");
    EXPECT_EQ(svc.thumb_puts(), 0);
    json const file = json::parse(read_text(dir / "upload-queue.json"));
    ASSERT_EQ(file.size(), 1u);
    // Its sixteen keys and the account that queued the job, which this
    // build keeps to as the desktop does.
    EXPECT_EQ(file[0].size(), 17u);
    EXPECT_EQ(file[0]["account"], upload_account_of("tok"));

    set_debug_log_path_for_tests("");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The queue keeps the recordings store it was given: the caller may let go
// of it (as shutdown does while a worker left behind by stop() still runs)
// and a clip is still re-cut from its parent.
TEST(PreviousUploadQueueTest, TheQueueKeepsTheStoreTheCallerLetGoOf) {
    fs::path const dir = fs::temp_directory_path() / ("yonu_prev_queue_store_" + std::to_string(::getpid()));
    fs::path const recs = dir / "recs";
    fs::create_directories(recs / "clips");
    std::string const log = (dir / "debug.log").string();
    set_debug_log_path_for_tests(log);

    std::string const parent = (recs / "yonu_20250101_120000.mp4").string();
    platform::ChildProcess make;
    platform::SpawnOptions o;
    o.argv = {
        std::string(YONU_BIN_DIR) + "/ffmpeg",    "-nostdin", "-loglevel", "error",   "-f",        "lavfi", "-i",
        "testsrc=size=160x90:rate=15:duration=6", "-c:v",     "libx264",   "-preset", "ultrafast", "-y",    parent};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    ASSERT_TRUE(make.start(o));
    ASSERT_EQ(make.wait(), 0);
    std::string const clip = (recs / "clips" / "clip_56_3000.webm").string();
    std::ofstream(clip) << "old clip";
    std::ofstream(recs / "clips" / "clip_56_3000.json")
        << json{{"kind", "clip"}, {"parentGameId", 56}, {"startMs", 1000}, {"endMs", 4000}, {"needsRecut", true}}
               .dump();

    peers::FakeService svc;
    ASSERT_TRUE(svc.start());
    platform::set_default_ca_file(svc.ca_file());
    UploadQueue q(platform::real_clock(), previous_upload_queue_options());
    q.set_queue_file((dir / "upload-queue.json").string());
    q.set_api_url(svc.api_base());
    q.set_auth_token("tok");
    q.set_ffmpeg_path(std::string(YONU_BIN_DIR) + "/ffmpeg");
    {
        auto store = std::make_shared<RecordingStore>(recs.string());
        ASSERT_FALSE(
            store->write_sidecar(parent, 56, "BR1", "Ana", "BR1", "p", "Ahri", 1, 6000, json::array()).empty());
        q.set_store(store);
    }
    q.start();
    bool const done = send_clip(q, "BR1_56", clip, (recs / "clips" / "clip_56_3000.json").string());
    std::string const text = read_text(log);
    ASSERT_TRUE(done) << text;
    EXPECT_NE(text.find("[UploadQ] re-cut ok " + (recs / "clips" / "clip_56_3000.recut.mp4").string()),
              std::string::npos)
        << text;
    EXPECT_GT(svc.last_put_bytes(), 100u);

    platform::set_default_ca_file("");
    set_debug_log_path_for_tests("");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Runs `work` in a child process whose files cannot grow past `limit` bytes,
// the signal for a longer write ignored so that the write fails instead, as
// on a full disk. The child's exit status.
int run_with_file_size_limit(rlim_t limit, std::function<void()> const& work) {
    pid_t const pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit const r{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(3);
        work();
        ::_exit(0);
    }
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return status;
}

// Both programs share the queue file. A save that could not write all of it
// (a full disk: here a file-size limit) leaves the file as it was: every job
// is still there at the next start.
TEST(PreviousUploadQueueTest, ASaveCutShortLeavesTheSharedQueueFileWhole) {
    struct Program {
        char const* name;
        UploadQueueOptions options;
    };
    for (Program const& program :
         {Program{"desktop", UploadQueueOptions{}}, Program{"earlier build", previous_upload_queue_options()}}) {
        SCOPED_TRACE(program.name);
        fs::path const dir = fs::temp_directory_path() / ("yonu_prev_queue_full_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        set_debug_log_path_for_tests((dir / "debug.log").string());
        std::string const queue = (dir / "upload-queue.json").string();
        json file = json::array();
        std::vector<std::string> ids;
        for (int i = 0; i < 41; ++i) {
            yonu::UploadJob j;
            char id[32];
            std::snprintf(id, sizeof id, "ul_%016x", i + 1);
            j.localId = id;
            j.matchId = "BR1_" + std::to_string(1000 + i);
            j.videoPath = (dir / ("match_" + std::to_string(i) + ".mp4")).string();
            j.kind = "match";
            j.state = UploadState::retrying;
            j.lastError = "waiting for login";
            file.push_back(upload_job_to_json(j));
            ids.push_back(id);
        }
        std::string const text = file.dump(2);
        std::ofstream(queue, std::ios::binary) << text;
        std::string const extra = (dir / "new.mp4").string();
        std::ofstream(extra) << "video";

        // Loading saves the list again, a new job saves it once more.
        int const status = run_with_file_size_limit(text.size() / 2, [&] {
            UploadQueue q(platform::real_clock(), program.options);
            q.set_queue_file(queue);
            q.start();
            yonu::UploadJob job;
            job.videoPath = extra;
            job.matchId = "BR1_2000";
            q.enqueue(job);
            q.stop();
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);

        std::vector<yonu::UploadJob> jobs;
        std::string error;
        EXPECT_TRUE(parse_queue_text(read_text(queue), jobs, error)) << error;
        std::vector<std::string> loaded;
        for (auto const& j : jobs) loaded.push_back(j.localId);
        EXPECT_EQ(loaded, ids);
        set_debug_log_path_for_tests("");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

// The desktop's jobs go through a run of either program as they were: a
// caption, a finished PUT with its cloud id, a finish time and a key of a
// later version are all kept, though the earlier build uses none of them.
TEST(PreviousUploadQueueTest, EveryKeyOfTheSharedQueueFileOutlivesARun) {
    struct Program {
        char const* name;
        UploadQueueOptions options;
    };
    for (Program const& program :
         {Program{"desktop", UploadQueueOptions{}}, Program{"earlier build", previous_upload_queue_options()}}) {
        SCOPED_TRACE(program.name);
        fs::path const dir = fs::temp_directory_path() / ("yonu_prev_queue_keys_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        set_debug_log_path_for_tests((dir / "debug.log").string());
        std::string const queue = (dir / "upload-queue.json").string();
        auto const now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();

        yonu::UploadJob done;
        done.localId = "ul_00000000000000a1";
        done.matchId = "BR1_1";
        done.videoPath = (dir / "clip_1.webm").string();
        done.kind = "clip";
        done.enqueuedAtMs = now - 3600000;
        done.state = UploadState::completed;
        done.progressPct = 100;
        done.description = "Pentakill na rota de baixo";
        done.cloudRecordingId = "rec_done";
        done.putDone = true;
        done.finishedAtMs = now - 60000;
        // Its PUT went through; only the finalize is left, a minute from now.
        yonu::UploadJob waiting = done;
        waiting.localId = "ul_00000000000000a2";
        waiting.matchId = "BR1_2";
        waiting.videoPath = (dir / "clip_2.webm").string();
        waiting.state = UploadState::retrying;
        waiting.nextAttemptAtMs = now + 60000;
        waiting.attempts = 1;
        waiting.progressPct = 0;
        waiting.lastError = "finalize: HTTP 503";
        waiting.description = "Legenda do usuario";
        waiting.cloudRecordingId = "rec_waiting";
        waiting.finishedAtMs = 0;
        json file = json::array({upload_job_to_json(done), upload_job_to_json(waiting)});
        file[1]["laterVersionKey"] = json{{"a", 1}};
        std::ofstream(queue, std::ios::binary) << file.dump(2);
        std::ofstream(dir / "clip_2.webm") << "video";
        std::ofstream(dir / "new.mp4") << "video";

        {
            UploadQueue q(platform::real_clock(), program.options);
            q.set_queue_file(queue);
            q.start();
            yonu::UploadJob job;
            job.videoPath = (dir / "new.mp4").string();
            job.matchId = "BR1_3";
            q.enqueue(job);
            q.stop();
        }

        json const saved = json::parse(read_text(queue));
        ASSERT_TRUE(saved.is_array());
        ASSERT_EQ(saved.size(), 3u) << saved.dump(2);
        EXPECT_EQ(saved[0], file[0]);
        EXPECT_EQ(saved[1], file[1]);
        set_debug_log_path_for_tests("");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

// Whatever already has the name the queue file was once written through (a
// link to a file elsewhere, a leftover) is neither written through nor in
// the way of the save, in both programs.
TEST(PreviousUploadQueueTest, AnythingAtTheOldTemporaryNameIsNeitherFollowedNorInTheWay) {
    struct Case {
        char const* name;
        UploadQueueOptions options;
        bool link;
    } const cases[] = {
        {"desktop, link", UploadQueueOptions{}, true},
        {"desktop, leftover", UploadQueueOptions{}, false},
        {"earlier build, link", previous_upload_queue_options(), true},
        {"earlier build, leftover", previous_upload_queue_options(), false},
    };
    fs::path const dir = fs::temp_directory_path() / ("yonu_prev_queue_tmp_" + std::to_string(::getpid()));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        set_debug_log_path_for_tests((dir / "debug.log").string());
        std::string const queue = (dir / "upload-queue.json").string();
        fs::path const outside = dir / "outside.txt";
        std::ofstream(outside) << "not the program's";
        if (c.link)
            fs::create_symlink(outside, queue + ".tmp");
        else
            std::ofstream(queue + ".tmp") << "left over";
        std::string const video = (dir / "match.mp4").string();
        std::ofstream(video) << "video";
        {
            UploadQueue q(platform::real_clock(), c.options);
            q.set_queue_file(queue);
            yonu::UploadJob job;
            job.videoPath = video;
            job.matchId = "BR1_2000";
            q.enqueue(job);
        }

        EXPECT_EQ(read_text(outside), "not the program's");
        EXPECT_FALSE(fs::is_symlink(queue));
        std::vector<yonu::UploadJob> jobs;
        std::string error;
        ASSERT_TRUE(parse_queue_text(read_text(queue), jobs, error)) << error << read_text(dir / "debug.log");
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].matchId, "BR1_2000");
        if (c.link)
            EXPECT_TRUE(fs::is_symlink(queue + ".tmp"));
        else
            EXPECT_EQ(read_text(queue + ".tmp"), "left over");
        set_debug_log_path_for_tests("");
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace yonu::previous
