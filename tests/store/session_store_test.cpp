// The file session store: writes on its own thread, coalesced, one at a time,
// each session's newest content last, and nothing lost at its end.
#include "store/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/temp_data_dir.h"

namespace zelkor::store {
namespace {

using namespace std::chrono_literals;

// Holds the store's writer inside its next write until released, and
// records what was written, in order.
class WriteGate {
 public:
  // The wait gives up mutex_, so open(), wait_entered() and written() can run while the writer is
  // held. A write is recorded before the wait, so a held one already shows in written(). open_ is
  // not reset, so after open() later writes pass straight through. The hook keeps a pointer to
  // this gate, which must therefore outlive the store.
  BeforeWrite hook() {
    return [this](const Session& s) {
      std::unique_lock lock(mutex_);
      written_.push_back(s.id + ":" + s.name);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    };
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Counts writes begun since the gate was made, not those held now. Gives up with false after
  // five seconds, so a writer that doesn't start fails the test instead of hanging it.
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> written_;
};

Session named(const std::string& id, const std::string& name) {
  Session s = create_session(name, "m");
  // Replaces the generated id, so file names and the recorded "id:name" entries can be written out
  // in the tests.
  s.id = id;
  s.messages.push_back(Json{{"role", "user"}, {"content", name}});
  return s;
}

class SessionStoreTest : public zelkor::testing::TempDataDir {
 protected:
  void TearDown() override {
    // The gate opens first: the store writes what is queued before it is gone, so destroying it
    // with the gate shut would wait forever. The base teardown follows once the writer has
    // finished with the directory. This also covers tests that stop early at a failed ASSERT.
    gate.open();
    store.reset();
    TempDataDir::TearDown();
  }
  /// A store whose writer is held inside the write of `first` until
  /// gate.open().
  void hold_writing(const Session& first) {
    store = make_file_session_store(gate.hook());
    store->save(first);
    // Until the writer has taken `first`, a further save of the same id could replace it in the
    // queue instead of lining up behind it.
    ASSERT_TRUE(gate.wait_entered(1));
  }
  // Declared before the store, so it is destroyed after it; the store's hook refers to the gate.
  WriteGate gate;
  std::shared_ptr<SessionStore> store;

  // Reads the file itself, because store->load() may answer from the queue.
  std::string stored_name(const std::string& id) {
    return nlohmann::json::parse(read(sessions() / (id + ".json")))["name"];
  }
};

TEST_F(SessionStoreTest, SavesWhileAWriteRunsAreCoalescedAndTheNewestIsWrittenLast) {
  hold_writing(named("aaa", "a1"));
  // While a1 is being written: nine more saves of it and one of another.
  for (int i = 2; i <= 10; ++i) store->save(named("aaa", "a" + std::to_string(i)));
  store->save(named("bbb", "b1"));
  // What is queued is what a reader gets, before it is on disk.
  EXPECT_EQ(store->load("aaa")->name, "a10");
  EXPECT_EQ(store->load("bbb")->name, "b1");
  std::vector<SessionInfo> listed = store->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "bbb");
  EXPECT_EQ(listed[1].name, "a10");
  // Not on disk yet, so the "bbb" listed above can only have come from the queue.
  EXPECT_FALSE(std::filesystem::exists(sessions() / "bbb.json"));

  gate.open();
  store->wait_idle();
  // Eleven saves end in three writes: a1 was already taken by the writer, a2 to a9 were each
  // replaced in the queue by the next one, and a10 and b1 remained.
  EXPECT_EQ(gate.written(), (std::vector<std::string>{"aaa:a1", "aaa:a10", "bbb:b1"}));
  EXPECT_EQ(stored_name("aaa"), "a10");
  EXPECT_EQ(stored_name("bbb"), "b1");
}

TEST_F(SessionStoreTest, AWriteAtOnceWaitsForTheRunningOneAndStaysTheNewest) {
  hold_writing(named("aaa", "queued-1"));
  store->save(named("aaa", "queued-2"));
  // Runs on another thread because save_now blocks until the held write ends, and this thread is
  // the one that opens the gate.
  auto now = std::async(std::launch::async, [&] { store->save_now(named("aaa", "at-once")); });
  EXPECT_EQ(now.wait_for(200ms), std::future_status::timeout) << "two writes at once";
  gate.open();
  now.get();
  store->wait_idle();
  EXPECT_EQ(stored_name("aaa"), "at-once");
  std::vector<std::string> written = gate.written();
  // Only the last place is checked. Whether "queued-2" is written earlier or dropped is left open,
  // but it must not land after "at-once".
  EXPECT_EQ(written.back(), "aaa:at-once");
}

TEST_F(SessionStoreTest, AFlushIsDoneOnlyOnceItsSavesAreOnDisk) {
  store = make_file_session_store(gate.hook());
  std::atomic<bool> flushed{false};
  store->flush([&] { flushed = true; });
  // Checked without waiting: with an empty queue the callback has run by the time flush returns.
  EXPECT_TRUE(flushed) << "nothing to write: done at once";
  flushed = false;
  store->save(named("aaa", "a1"));
  store->save(named("bbb", "b1"));
  store->flush([&] { flushed = true; });
  ASSERT_TRUE(gate.wait_entered(1));
  // Gives a callback that comes too early time to show itself; the writer is still held in its
  // first write.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(flushed);
  gate.open();
  store->wait_idle();
  // The callback may come slightly after wait_idle returns, so it is polled for up to 100 times 10
  // ms, one second.
  for (int i = 0; i < 100 && !flushed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(stored_name("aaa"), "a1");
  EXPECT_EQ(stored_name("bbb"), "b1");
}

TEST_F(SessionStoreTest, TheStoreWritesWhatIsQueuedBeforeItIsGone) {
  {
    // Slow writes with five different ids leave saves in the queue when the scope ends, so the
    // destructor has to finish them. Saves under one id would be merged and prove less.
    auto slow = make_file_session_store([](const Session&) { std::this_thread::sleep_for(20ms); });
    for (int i = 0; i < 5; ++i) slow->save(named("s" + std::to_string(i), "n" + std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(stored_name("s" + std::to_string(i)), "n" + std::to_string(i));
}

TEST_F(SessionStoreTest, ADeletionDropsTheQueuedSaveAndWaitsForTheRunningWrite) {
  hold_writing(named("aaa", "a1"));
  store->save(named("bbb", "b1"));
  store->remove("bbb");  // queued only: never written
  auto removal = std::async(std::launch::async, [&] { store->remove("aaa"); });
  EXPECT_EQ(removal.wait_for(200ms), std::future_status::timeout);
  gate.open();
  removal.get();
  store->wait_idle();
  // Deleting before the running write had finished would let that write put the file back.
  EXPECT_FALSE(std::filesystem::exists(sessions() / "aaa.json"));
  EXPECT_FALSE(std::filesystem::exists(sessions() / "bbb.json"));
  EXPECT_TRUE(store->list().empty());
  EXPECT_EQ(gate.written(), std::vector<std::string>{"aaa:a1"});
}

TEST_F(SessionStoreTest, AFailedWriteIsReportedWithItsReason) {
  // A plain file where the folder belongs makes creating the directory fail.
  write(sessions(), "not a folder");
  store = make_file_session_store();
  // Shared with the callback, which the store may still call after this
  // body has returned (its destructor writes what is queued).
  struct Reported {
    std::mutex m;
    std::vector<std::string> errors;
  };
  auto reported = std::make_shared<Reported>();
  // Set before the first save, so the failure cannot come before there is a callback to report it.
  store->on_error = [reported](const std::string& id, const std::string& error) {
    std::lock_guard lock(reported->m);
    reported->errors.push_back(id + ": " + error);
  };
  store->save(named("aaa", "a1"));
  store->wait_idle();
  {
    std::lock_guard lock(reported->m);
    ASSERT_EQ(reported->errors.size(), 1u);
    // Compares only the start, because the rest is the system's own wording of the cause.
    EXPECT_EQ(reported->errors[0].rfind("aaa: Cannot create sessions directory " + sessions().string() + ": ", 0), 0u)
        << reported->errors[0];
  }
  // The immediate save reports the same failure to its caller by exception.
  EXPECT_THROW(store->save_now(named("aaa", "a2")), SessionError);
}

TEST_F(SessionStoreTest, SessionFilesAreTheOwnersAloneAlsoWhenTheyWereOpenBefore) {
  std::filesystem::create_directories(sessions());
  ::chmod(sessions().c_str(), 0755);
  write(sessions() / "old.json", "{}");
  ::chmod((sessions() / "old.json").c_str(), 0644);
  store = make_file_session_store();
  store->save(named("old", "rewritten"));
  store->save(named("new", "fresh"));
  store->wait_idle();
  auto mode = [](const std::filesystem::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The mask takes in the set-id and sticky bits as well, so none of those may be set either.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(sessions()), 0700u);
  EXPECT_EQ(mode(sessions() / "old.json"), 0600u);
  EXPECT_EQ(mode(sessions() / "new.json"), 0600u);
  // The synchronous save of the subagents and tools writes the same way.
  Session direct = named("direct", "d");
  save(direct);
  EXPECT_EQ(mode(sessions() / "direct.json"), 0600u);
}

TEST_F(SessionStoreTest, TheTitleToolRenamesTheNewestContent) {
  Session s = named("aaa", "2026-01-02 03:04");
  // With no creation time the title gets the current time as its stamp, so only the two ends of
  // the answer are compared.
  s.created_at = 0;
  hold_writing(s);
  s.messages.push_back(Json{{"role", "assistant"}, {"content", "later"}});
  store->save(s);
  gate.open();
  // The gate is already open, so the second save may be queued, running or written at this point.
  // The rename must build on its two messages in each case.
  std::string answer = set_session_title(*store, "aaa", "Plan");
  EXPECT_EQ(answer.rfind("Title updated to: ", 0), 0u) << answer;
  EXPECT_TRUE(answer.ends_with(" - Plan")) << answer;
  store->wait_idle();
  auto stored = nlohmann::json::parse(read(sessions() / "aaa.json"));
  EXPECT_TRUE(stored["name"].get<std::string>().ends_with(" - Plan"));
  EXPECT_EQ(stored["messages"].size(), 2u) << "the rename kept the queued messages";
  EXPECT_EQ(set_session_title(*store, "nope", "x"), "Error: session not found: nope");
}

// A queued save holds its messages as shared file texts; whoever loads the
// session before it is written (the picker, the title tool) gets them as
// messages.
TEST_F(SessionStoreTest, AQueuedSaveOfFileTextsLoadsAsItsMessages) {
  // Keeps the writer busy with another session, so "texts" is still queued when it is loaded
  // below.
  hold_writing(named("first", "held"));
  Session s = named("texts", "queued");
  s.messages.push_back(Json{{"role", "assistant"}, {"content", "answer \u00e9"}});
  Session queued = s;
  queued.messages.clear();
  std::vector<MessageTextPtr> texts;
  for (const Json& m : s.messages) texts.push_back(message_text(m));
  queued.message_texts = MessageTexts(texts);
  store->save(queued);
  std::optional<Session> back = store->load("texts");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->messages, s.messages);
  EXPECT_TRUE(back->message_texts.empty());
  gate.open();
  store->wait_idle();
  EXPECT_EQ(nlohmann::ordered_json::parse(read(sessions() / "texts.json"))["messages"], Json(s.messages));
}

}  // namespace
}  // namespace zelkor::store
