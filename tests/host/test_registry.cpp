// The descriptor registry and its state file: persistence, atomic writes, damaged and missing files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "fileio/atomic_file.h"
#include "host/core/registry.h"

namespace host_core {
namespace {

namespace fs = std::filesystem;

// Tries DescriptorRegistry against real files, in a temporary folder made for each test and
// deleted after it. The usual path is to open a registry on file_, register descriptors built by
// Values, then open a second registry on the same path to see what reached the disk. Register
// saves as it goes, so no separate save is needed. Read and Write bypass the registry to plant or
// compare raw bytes, and Leftovers shows whether a save left stray files behind.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("tm_registry_test_" + std::to_string(rd()));
        fs::create_directories(dir_);
        // Only dir_ exists at this point; the state folder is left for the first save to create.
        file_ = dir_ / "state" / "registry.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Binary mode keeps line ends as they are, so texts compare byte for byte. A missing file
    // reads as an empty string.
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Files in the state folder other than the state file itself and its ".damaged" copy.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> out;
        if (!fs::exists(file_.parent_path())) return out;
        for (const auto& e : fs::directory_iterator(file_.parent_path())) {
            const std::string name = e.path().filename().string();
            // The lock file stays: it is how processes sharing the state file take turns.
            if (name != "registry.json" && name != "registry.json.damaged" && name != "registry.json.lock")
                out.push_back(name);
        }
        return out;
    }

    fs::path dir_;
    fs::path file_;
};

Descriptor Values(int32_t strength, double clip) {
    Descriptor d;
    d.PutInteger(Key("srgh"), strength);
    d.PutFloat(Key("WCli"), clip);
    return d;
}

TEST_F(RegistryTest, PersistentEntriesReachTheNextProcess) {
    {
        // The inner scope destroys this registry before the second one opens, so the checks below
        // can only be met from the file.
        DescriptorRegistry r;
        const RegistryLoadReport report = r.Open(file_);
        EXPECT_EQ(report.status, RegistryLoad::kMissing);
        EXPECT_NE(report.message.find(file_.string()), std::string::npos);
        EXPECT_TRUE(r.Register("kept", Values(40, 0.1), true));
        EXPECT_TRUE(r.Register("session only", Values(50, 0.2), false));
        EXPECT_TRUE(r.Register("kept", Values(41, 1.0 / 3.0), true));  // replaced
        EXPECT_TRUE(r.Register("erased", Values(1, 1), true));
        EXPECT_TRUE(r.Erase("erased"));
        EXPECT_TRUE(r.warnings().empty());
        ASSERT_NE(r.Get("session only"), nullptr);
    }
    DescriptorRegistry r;
    EXPECT_EQ(r.Open(file_).status, RegistryLoad::kLoaded);
    ASSERT_NE(r.Get("kept"), nullptr);
    // 1/3 has no exact decimal form, so equality holds only if the file keeps enough digits to
    // restore the same double.
    EXPECT_EQ(r.Get("kept")->descriptor, Values(41, 1.0 / 3.0));  // every bit of the double
    EXPECT_TRUE(r.Get("kept")->persistent);
    EXPECT_EQ(r.Get("session only"), nullptr);
    EXPECT_EQ(r.Get("erased"), nullptr);
    EXPECT_EQ(r.entries().size(), 1u);
    EXPECT_TRUE(Leftovers().empty());
}

// The second call must delete the stored entry, not just skip writing: otherwise the new registry
// would find the outdated value 1.
TEST_F(RegistryTest, MakingAnEntryNonPersistentRemovesItFromTheFile) {
    DescriptorRegistry r;
    r.Open(file_);
    r.Register("k", Values(1, 0), true);
    r.Register("k", Values(2, 0), false);
    DescriptorRegistry again;
    again.Open(file_);
    EXPECT_EQ(again.Get("k"), nullptr);
}

// Open is never called, so Register and Save succeed in memory alone and the state folder is not
// even created.
TEST_F(RegistryTest, WithoutAStateFileNothingIsWritten) {
    DescriptorRegistry r;
    EXPECT_TRUE(r.Register("k", Values(1, 0), true));
    EXPECT_TRUE(r.Save());
    EXPECT_FALSE(fs::exists(file_.parent_path()));
    EXPECT_NE(r.Get("k"), nullptr);
}

TEST_F(RegistryTest, DamagedFilesGiveAnEmptyRegistryAndAreKeptAside) {
    // A real saved file, so that cutting it in half gives damage that begins as valid text.
    const std::string good = [&] {
        DescriptorRegistry r;
        r.Open(file_);
        r.Register("k", Values(7, 0.5), true);
        return Read(file_);
    }();
    // The cases fail at successive depths: no JSON, wrong top-level type, wrong format name or
    // version, entries not a list, an entry without a descriptor, a value not matching its type,
    // and a repeated key.
    const std::string cases[] = {
        "",
        "not json at all",
        good.substr(0, good.size() / 2),  // cut off
        "[]",
        R"({"format":"something else","version":1,"entries":[]})",
        R"({"format":"tonemap-descriptor-registry","version":2,"entries":[]})",
        R"({"format":"tonemap-descriptor-registry","version":1,"entries":{}})",
        R"({"format":"tonemap-descriptor-registry","version":1,"entries":[{"key":"k"}]})",
        R"({"format":"tonemap-descriptor-registry","version":1,"entries":[{"key":"k","descriptor":[{"key":"srgh","type":"integer","value":"x"}]}]})",
        R"({"format":"tonemap-descriptor-registry","version":1,"entries":[{"key":"k","descriptor":[]},{"key":"k","descriptor":[]}]})",
    };
    for (const std::string& text : cases) {
        Write(file_, text);
        DescriptorRegistry r;
        const RegistryLoadReport report = r.Open(file_);
        EXPECT_EQ(report.status, RegistryLoad::kCorrupt) << text;
        EXPECT_NE(report.message.find(file_.string()), std::string::npos) << report.message;
        EXPECT_NE(report.message.find("damaged"), std::string::npos) << report.message;
        EXPECT_TRUE(r.entries().empty()) << text;
        // The next save keeps the damaged file's bytes aside and writes a sound file.
        EXPECT_TRUE(r.Register("new", Values(3, 0.0), true));
        // From the second round on, the copy from the previous round is still there, so the save
        // must also replace an older .damaged file.
        EXPECT_EQ(Read(fs::path(file_.string() + ".damaged")), text);
        DescriptorRegistry reread;
        EXPECT_EQ(reread.Open(file_).status, RegistryLoad::kLoaded);
        EXPECT_NE(reread.Get("new"), nullptr);
        EXPECT_TRUE(Leftovers().empty());
    }
}

TEST_F(RegistryTest, AFailedSaveWarnsAndLeavesNoTemporaryFile) {
    // The state file's place is taken by a folder: the rename must fail.
    fs::create_directories(file_);
    Write(file_ / "inside", "x");
    DescriptorRegistry r;
    r.Open(file_);
    EXPECT_FALSE(r.Register("k", Values(1, 0), true));
    ASSERT_EQ(r.warnings().size(), 1u);
    EXPECT_NE(r.warnings()[0].find(file_.string()), std::string::npos) << r.warnings()[0];
    EXPECT_NE(r.Get("k"), nullptr);  // still known to this process
    EXPECT_TRUE(fs::is_directory(file_));
    EXPECT_EQ(Read(file_ / "inside"), "x");
    EXPECT_TRUE(Leftovers().empty());

    // A folder that cannot be created (a file stands in its way).
    const fs::path blocked = dir_ / "plain" / "registry.json";
    Write(dir_ / "plain", "a file, not a folder");
    DescriptorRegistry r2;
    r2.Open(blocked);
    EXPECT_FALSE(r2.Register("k", Values(1, 0), true));
    EXPECT_EQ(r2.warnings().size(), 1u);
}

// The state file is written whole through the atomic write, into folders made as needed.
TEST_F(RegistryTest, AtomicWriteReplacesTheWholeFile) {
    // 10000 bytes shrink to 5, so an old tail left in place would show up in the comparison.
    Write(file_, std::string(10000, 'x'));
    std::string reason;
    ASSERT_TRUE(fileio::WriteFileAtomically(file_, "short", 5, reason)) << reason;
    EXPECT_EQ(Read(file_), "short");
    EXPECT_TRUE(Leftovers().empty());
    const fs::path nested = dir_ / "a" / "b" / "c.json";
    DescriptorRegistry r;
    r.Open(nested);
    ASSERT_TRUE(r.Register("k", Values(1, 0), true));
    DescriptorRegistry reread;
    reread.Open(nested);
    ASSERT_NE(reread.Get("k"), nullptr);
    EXPECT_EQ(reread.Get("k")->descriptor, Values(1, 0));
}

#ifndef _WIN32
// Eight processes updating one state file at once, each its own key, many times over: every update survives.
TEST_F(RegistryTest, ConcurrentProcessesLoseNoUpdate) {
    {
        // The seed puts a file in place before the fork, so every child starts by loading one. It
        // also makes the expected count 1 + 8 = 9.
        DescriptorRegistry first;
        first.Open(file_);
        ASSERT_TRUE(first.Register("seed", Values(1, 0), true));
    }
    std::vector<pid_t> children;
    for (int p = 0; p < 8; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            DescriptorRegistry r;
            r.Open(file_);
            bool ok = true;
            // A child must take in the other processes' keys on each save, since writing only what
            // it loaded would drop them. Register stands left of && so that it runs in every
            // round, even after a failure.
            for (int round = 0; round < 20; ++round)
                ok = r.Register("process " + std::to_string(p), Values(round, p), true) && ok;
            // _exit skips the test framework's teardown, which would otherwise delete the shared
            // folder under the other children.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // WIFEXITED is tested first because a child killed by a signal has no exit status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    DescriptorRegistry r;
    ASSERT_EQ(r.Open(file_).status, RegistryLoad::kLoaded);
    EXPECT_EQ(r.entries().size(), 9u);
    for (int p = 0; p < 8; ++p) {
        const DescriptorRegistry::Entry* e = r.Get("process " + std::to_string(p));
        ASSERT_NE(e, nullptr) << p;
        // Rounds run from 0 to 19, so 19 is the last value each child stored.
        EXPECT_EQ(e->descriptor, Values(19, p));
    }
    EXPECT_NE(r.Get("seed"), nullptr);
    EXPECT_TRUE(Leftovers().empty());
}
#endif

TEST(RegistryDefaultPath, FollowsTheUsersStateFolder) {
#ifndef _WIN32
    const char* oldState = std::getenv("XDG_STATE_HOME");
    // Copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = oldState ? oldState : "";
    setenv("XDG_STATE_HOME", "/some/state", 1);
    EXPECT_EQ(DescriptorRegistry::DefaultStatePath(), fs::path("/some/state/tonemap/registry.json"));
    unsetenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(DescriptorRegistry::DefaultStatePath(),
                  fs::path(home) / ".local/state/tonemap/registry.json");
    }
    // If the variable was unset at the start, it is already unset here and needs no restoring.
    if (oldState) setenv("XDG_STATE_HOME", saved.c_str(), 1);
#endif
}

}  // namespace
}  // namespace host_core
