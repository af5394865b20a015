// The command's inputs and outputs: devices, FIFOs and terminals written in
// place, "-" both ways, symlinks followed, the input refused as output, the
// mode of a replaced file kept, signals, batches and the progress bar. The
// device is a pseudo-terminal the test opens itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <thread>

#include "cli_support.h"

namespace {

using namespace test::cli;

// A pseudo-terminal in raw mode, so that bytes pass through it unchanged.
struct Pty {
    // -1 marks a descriptor that was not opened; ok() and the destructor both go by it, so a
    // constructor that stops half way still cleans up.
    int master = -1;
    int slave = -1;  // kept open so that the master never sees the far side hang up
    std::string slavePath;
    Pty() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        // The far side can be opened only after grantpt and unlockpt have succeeded. On a failure
        // slave stays -1, ok() is false, and the destructor closes whatever was opened.
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        const char* name = ::ptsname(master);
        if (name == nullptr) return;
        // Copied at once, because ptsname returns a static buffer that a later call overwrites.
        slavePath = name;
        slave = ::open(name, O_RDWR | O_NOCTTY);
        termios t{};
        if (slave >= 0 && ::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~Pty() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    bool ok() const { return master >= 0 && slave >= 0; }
};

// Reads from `fd` until `done` is set and nothing more comes for a moment.
class Drain {
public:
    explicit Drain(int fd) : thread_([this, fd] { run(fd); }) {}
    // Call it once, after the writer has ended, and before the object goes away, since destroying
    // a thread that was not joined terminates the process. The join also makes it correct to read
    // bytes_ here without a lock.
    std::string finish() {
        done_ = true;
        thread_.join();
        return bytes_;
    }

private:
    void run(int fd) {
        char buffer[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms timeout lets the loop look at done_ even when nothing arrives, and it is
            // also the quiet time that must pass before the reader stops on a silent descriptor.
            int r = ::poll(&p, 1, 100);
            if (r > 0 && (p.revents & POLLIN) != 0) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    bytes_.append(buffer, static_cast<size_t>(n));
                    // Skips the check of done_, so that bytes still queued when finish() is called
                    // are read to the end first.
                    continue;
                }
            }
            if (done_) return;
            // After a hang-up poll returns at once instead of waiting, so without this pause the
            // loop would spin until done_ is set.
            if (r > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // hung up, nothing to read
        }
    }
    // Atomic because the test's thread sets it while the reading thread polls it.
    std::atomic<bool> done_{false};
    std::string bytes_;
    // Must stay the last member: members are initialized in the order of declaration, and the
    // thread starts using done_ and bytes_ as soon as it is constructed.
    std::thread thread_;
};

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The reference outputs, made the plain way.
class CliFilesTest : public CliTest {
protected:
    // Decodes to an ordinary file and removes it again, so that later checks of entries() see only
    // what the tested command left. The check is an EXPECT because ASSERT needs a function that
    // returns void.
    std::vector<uint8_t> referenceBmp() {
        std::string out = path("reference.bmp");
        CliRun r = runCli("decode " + shellQuoted(samplePath()) + " " + shellQuoted(out));
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<uint8_t> bytes = test::readFile(out);
        fs::remove(out);
        return bytes;
    }
    // The margins 2,4,6,2 must be the same as in the crop commands whose output is compared with
    // these bytes.
    std::vector<uint8_t> referenceCrop() {
        std::string out = path("reference.jpg");
        CliRun r = runCli("crop " + shellQuoted(samplePath()) + " " + shellQuoted(out) + " --margins 2,4,6,2");
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<uint8_t> bytes = test::readFile(out);
        fs::remove(out);
        return bytes;
    }
};

TEST_F(CliFilesTest, DevicesAndFifosAreWrittenInPlace) {
    std::vector<uint8_t> bmp = referenceBmp();
    std::vector<uint8_t> crop = referenceCrop();
    struct Case {
        const char* name;
        std::string command;  // OUT stands for the output
        const std::vector<uint8_t>* expected;
    };
    const Case cases[] = {
        {"decode", "decode " + shellQuoted(samplePath()) + " OUT", &bmp},
        {"crop", "crop " + shellQuoted(samplePath()) + " OUT --margins 2,4,6,2", &crop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = c.command;
        auto withOutput = [&](const std::string& out) {
            std::string s = command;
            // Replaces the first OUT only. The sample's path stands before the placeholder, so it
            // must not contain those letters itself.
            s.replace(s.find("OUT"), 3, shellQuoted(out));
            return s;
        };
        {
            // A FIFO, directly and through a symlink.
            std::string fifo = path("fifo");
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            std::string link = path("to-fifo.bmp");
            fs::create_symlink(fifo, link);
            for (const std::string& out : {fifo, link}) {
                SCOPED_TRACE(out);
                // Opening a FIFO for reading normally blocks until a writer opens it, and the
                // writer starts only later in this same thread. O_NONBLOCK returns at once and
                // leaves a reader in place for the command.
                int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
                ASSERT_GE(fd, 0);
                // Back to blocking mode for the reads; Drain reads only after poll has reported
                // data.
                int flags = ::fcntl(fd, F_GETFL);
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                Drain drain(fd);
                CliRun r = runCli(withOutput(out));
                std::string got = drain.finish();
                ::close(fd);
                EXPECT_EQ(r.status, 0) << r.output;
                EXPECT_EQ(bytesOf(got), *c.expected);
                struct stat info {};
                ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
                // A command that wrote a temporary file and renamed it over the output would leave
                // a regular file here.
                EXPECT_TRUE(S_ISFIFO(info.st_mode));
            }
            EXPECT_TRUE(fs::is_symlink(link));
            fs::remove(link);
            fs::remove(fifo);
        }
        {
            // A character device: a terminal.
            Pty pty;
            ASSERT_TRUE(pty.ok());
            Drain drain(pty.master);
            // The command opens the slave by its path, and what it writes there comes out at the
            // master, which Drain reads meanwhile so that a full terminal buffer can't block the
            // command.
            CliRun r = runCli(withOutput(pty.slavePath));
            std::string got = drain.finish();
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(bytesOf(got), *c.expected);
            struct stat info {};
            ASSERT_EQ(::stat(pty.slavePath.c_str(), &info), 0);
            EXPECT_TRUE(S_ISCHR(info.st_mode));
        }
        // The references, the FIFO and the link are gone by now, so any name left would be a stray
        // file of the command.
        EXPECT_EQ(entries(), std::vector<std::string>{});
    }
}

TEST_F(CliFilesTest, DashIsStandardInputAndOutput) {
    std::vector<uint8_t> bmp = referenceBmp();
    std::vector<uint8_t> crop = referenceCrop();
    std::string sample = shellQuoted(samplePath());
    std::string out = path("out");
    // Used both as a whole word and with .bmp directly behind it; the shell joins the quoted and
    // the unquoted part into one file name.
    std::string q = shellQuoted(out);
    struct Case {
        std::string command;
        const std::vector<uint8_t>* expected;
    };
    const Case cases[] = {
        {cliPath() + " decode - - < " + sample + " > " + q, &bmp},
        {"cat " + sample + " | " + cliPath() + " decode - " + q + ".bmp && mv " + q + ".bmp " + q, &bmp},
        {cliPath() + " decode " + sample + " - > " + q, &bmp},
        {"cat " + sample + " | " + cliPath() + " decode --from-memory - - > " + q, &bmp},
        {cliPath() + " crop - - --margins 2,4,6,2 < " + sample + " > " + q, &crop},
        {"cat " + sample + " | " + cliPath() + " crop - - --margins 2,4,6,2 | cat > " + q, &crop},
        {cliPath() + " crop " + sample + " - --margins 2,4,6,2 > " + q, &crop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Where the command itself ends in "> out", this comes after that redirection, so its
        // messages would land in the output file and fail the comparison of the bytes.
        CliRun r = runShell(c.command + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(test::readFile(out), *c.expected);
        EXPECT_EQ(entries(), std::vector<std::string>{"out"});
        fs::remove(out);
    }
    // A symlink to the command's own standard output, a pipe here.
    fs::create_symlink("/proc/self/fd/1", path("self.bmp"));
    // /proc/self is resolved by the process that opens the link, so it leads to the command's pipe
    // into cat. Here 2>&1 stands before the pipe, and a message would mix with the image and spoil
    // the comparison.
    CliRun r = runShell(cliPath() + " decode " + sample + " " + shellQuoted(path("self.bmp")) + " 2>&1 | cat > " + q);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::readFile(out), bmp);
    EXPECT_TRUE(fs::is_symlink(path("self.bmp")));
    r = runShell("cat " + sample + " | " + cliPath() + " info - 2>&1");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "-: 320 x 240, 4:2:0 (mode 2)\n");
}

// Standard input is read only as far as the answer needs, as the library
// reads a file: a stream whose first marker is refused (zeros, which never
// end) stops at once, and info stops at the frame header. Every answer is
// the one the same bytes give from a file.
TEST_F(CliFilesTest, StandardInputThatNeverEndsIsReadOnlyAsFarAsNeeded) {
    std::vector<uint8_t> sample = test::readFile(samplePath());
    const size_t tail = size_t{6} << 20;  // more than the command and the library look at
    std::vector<uint8_t> zeros(tail, 0);
    std::vector<uint8_t> marker = {0xFF, 0x00, 0xFF, 0xFF, 0xC1};  // a stuffed zero, then a marker but SOI
    marker.resize(tail, 0);
    std::vector<uint8_t> image = sample;
    image.resize(sample.size() + tail, 0);
    const std::string sampleName = shellQuoted(samplePath());
    struct Case {
        std::string stream;  // a shell command whose output never ends
        const std::vector<uint8_t>* bytes;  // its first bytes
        std::string command;
        int status;
    };
    const Case cases[] = {
        {"cat /dev/zero", &zeros, "info", 1},
        {"cat /dev/zero", &zeros, "decode IN out.bmp", 1},
        {"cat /dev/zero", &zeros, "crop IN out.jpg --margins 1,1,1,1", 1},
        {"{ printf '\\377\\000\\377\\377\\301'; cat /dev/zero; }", &marker, "info", 1},
        {"{ printf '\\377\\000\\377\\377\\301'; cat /dev/zero; }", &marker, "decode IN out.bmp", 1},
        {"{ cat " + sampleName + "; cat /dev/zero; }", &image, "info", 0},
        {"{ cat " + sampleName + "; cat /dev/zero; }", &image, "info -v", 0},
    };
    const std::string file = path("in.jpg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream + " | " + c.command);
        test::writeFile(file, *c.bytes);
        // IN, or the end of the command, names the input.
        auto withInput = [&c](const std::string& name) {
            const size_t at = c.command.find("IN");
            return at == std::string::npos ? c.command + " " + name : std::string(c.command).replace(at, 2, name);
        };
        const std::string fromFile = withInput(shellQuoted(file));
        const std::string fromPipe = withInput("-");
        const std::string folder = "cd " + shellQuoted(dir.string()) + " && ";
        CliRun expected = runShell(folder + cliPath() + " " + fromFile + " 2>&1");
        // timeout only keeps a regression from filling the memory.
        CliRun r = runShell(folder + c.stream + " | timeout 60 " + cliPath() + " " + fromPipe + " 2>&1");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_EQ(expected.status, c.status) << expected.output;
        std::string output = expected.output;
        for (size_t at; (at = output.find(file)) != std::string::npos;) output.replace(at, file.size(), "-");
        EXPECT_EQ(r.output, output);
        EXPECT_EQ(entries(), std::vector<std::string>{"in.jpg"});
    }
}

TEST_F(CliFilesTest, SymlinksAreFollowedAndTheReplacedFileKeepsItsMode) {
    std::vector<uint8_t> bmp = referenceBmp();
    fs::create_directory(dir / "real");
    std::string target = path("real/picture.bmp");
    test::writeFile(target, {'o', 'l', 'd'});
    ::chmod(target.c_str(), 0640);
    std::string link = path("link.bmp");
    fs::create_symlink("real/picture.bmp", link);  // relative to the link's folder
    std::string chain = path("chain.bmp");
    fs::create_symlink("link.bmp", chain);
    std::string dangling = path("dangling.bmp");
    fs::create_symlink("real/new.bmp", dangling);

    for (const std::string& out : {link, chain}) {
        SCOPED_TRACE(out);
        // Puts the old content back before each round; otherwise the second output could pass on
        // the picture the first one left in the same target.
        test::writeFile(target, {'o', 'l', 'd'});
        CliRun r = runCli("decode " + shellQuoted(samplePath()) + " " + shellQuoted(out));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::is_symlink(chain));
        EXPECT_EQ(test::readFile(target), bmp);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        // The mask 07777 drops the file type from st_mode and keeps the permissions with the
        // setuid, setgid and sticky bits.
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
    // The link's target does not exist yet, but its folder does: the output must be created as
    // real/new.bmp and the link must stay.
    CliRun r = runCli("decode " + shellQuoted(samplePath()) + " " + shellQuoted(dangling));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(test::readFile(path("real/new.bmp")), bmp);

    // A plain file keeps its mode too, also an unusual one.
    std::string plain = path("plain.jpg");
    test::writeFile(plain, {'x'});
    ::chmod(plain.c_str(), 0604);
    r = runCli("crop " + shellQuoted(samplePath()) + " " + shellQuoted(plain) + " --margins 2,2,2,2");
    ASSERT_EQ(r.status, 0) << r.output;
    struct stat info {};
    ASSERT_EQ(::stat(plain.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0604u);
    // The folder "real" counts as one name and the files in it are not listed. No temporary file
    // may remain beside the links.
    EXPECT_EQ(entries(), (std::vector<std::string>{"chain.bmp", "dangling.bmp", "link.bmp", "plain.jpg", "real"}));
    EXPECT_EQ(test::readFile(samplePath()).empty(), false);
}

TEST_F(CliFilesTest, TheInputIsNeverTheOutput) {
    std::string input = path("in.jpg");
    fs::copy_file(samplePath(), input);
    std::vector<uint8_t> original = test::readFile(input);
    fs::create_symlink("in.jpg", path("link.jpg"));
    // A hard link is the same file under another name with no link to resolve, so comparing
    // resolved paths would not reveal that input and output are one.
    fs::create_hard_link(input, path("hard.jpg"));
    std::string in = shellQuoted(input);
    // The case with standard input and output appends with >>, because a plain > would make the
    // shell empty the input before the command starts. The last case names only a folder, where
    // the output in.jpg would fall on the input.
    const std::string commands[] = {
        cliPath() + " decode --format bmp " + in + " " + in,
        cliPath() + " decode --from-memory --format png " + in + " " + in,
        cliPath() + " crop " + in + " " + in + " --margins 2,2,2,2",
        cliPath() + " crop " + in + " " + shellQuoted(path("link.jpg")) + " --margins 2,2,2,2",
        cliPath() + " crop " + shellQuoted(path("link.jpg")) + " " + shellQuoted(path("hard.jpg")) + " --margins 2,2,2,2",
        cliPath() + " crop - - --margins 2,2,2,2 < " + in + " >> " + in,
        cliPath() + " crop " + in + " -o " + shellQuoted(dir.string()) + " --margins 2,2,2,2",
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        // The braces apply 2>&1 to the group before the command's own redirections, so in the >>
        // case the message is still captured and not appended to the input.
        CliRun r = runShell("{ " + command + "; } 2>&1");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("is the input file; give another output"), std::string::npos) << r.output;
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the prefix.
        EXPECT_EQ(r.output.rfind("zurozuv: ", 0), 0u) << r.output;
        EXPECT_EQ(test::readFile(input), original);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"hard.jpg", "in.jpg", "link.jpg"}));
}

// The command reads a slow pipe while its temporary output file exists; the
// signal must remove that file and kill the command by the same signal.
TEST_F(CliFilesTest, SignalsRemoveTheTemporaryFileAndKillTheCommand) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer defers a signal's handler to its own safe points, so a
    // command built with it does not die the way the real one does.
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    std::vector<uint8_t> sample = test::readFile(samplePath());
    struct Command {
        const char* name;
        std::vector<const char*> argv;
    };
    // Each list ends in nullptr, as execv requires. The output names are relative, so the child
    // has to change to the test's folder first.
    const Command commands[] = {
        {"decode", {"zurozuv", "decode", "-", "out.bmp", nullptr}},
        {"crop", {"zurozuv", "crop", "-", "out.jpg", "--margins", "2,2,2,2", nullptr}},
    };
    // With SIGPIPE ignored, writing to a child that has already died gives an error the test can
    // report instead of killing the test process.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    std::string folder = dir.string();
    for (const Command& c : commands)
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.name) + " " + strsignal(signalNumber));
            int in[2];
            ASSERT_EQ(::pipe(in), 0);
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::dup2(in[0], 0);
                ::close(in[0]);
                ::close(in[1]);
                if (::chdir(folder.c_str()) != 0) _exit(126);
                // Ignored signals stay ignored across exec, so the SIGPIPE setting made above
                // would otherwise reach the command, as would any the test itself was started
                // with.
                for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
                // The signal mask is inherited through exec too; a blocked signal would stay
                // pending and the command would not die.
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                ::execv(ZUROZUV_CLI_PATH, const_cast<char* const*>(c.argv.data()));
                // Reached only when execv fails. Like 126 above it is a normal exit, so the
                // WIFSIGNALED check below reports it.
                _exit(127);
            }
            ::close(in[0]);
            // Only the first 1000 bytes are sent and the write end stays open, so the command has
            // to wait for the rest with its output unfinished. The amount fits in a pipe's buffer,
            // so the write does not block.
            ASSERT_EQ(::write(in[1], sample.data(), 1000), 1000);
            // Wait for the temporary file beside the output, and signal the
            // moment it is there: the file must already be known for removal.
            bool seen = false;
            // Polls without sleeping, to send the signal as soon as possible after the file
            // appears, and gives up after 5 seconds.
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                 !seen && std::chrono::steady_clock::now() < until;)
                for (const std::string& name : entries()) seen = seen || name.find(".tmp") != std::string::npos;
            // An EXPECT and not an ASSERT, so that the child is still killed and waited for when
            // the file was not seen.
            EXPECT_TRUE(seen);
            ::kill(child, signalNumber);
            int status = 0;
            // The write end is closed only after this wait; closing it earlier would give the
            // command an end of input, and it could finish by itself.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ::close(in[1]);
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
            // WTERMSIG has a meaning only for a child that a signal ended.
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), signalNumber);
            }
            EXPECT_EQ(entries(), std::vector<std::string>{});
            // Clears leftovers after a failure, so that the next round doesn't take an old .tmp
            // file for its own.
            for (const std::string& name : entries()) fs::remove(dir / name);
        }
    ::sigaction(SIGPIPE, &old, nullptr);
}

// A folder moved while the command works (its input held back on a pipe):
// the temporary file made at the start follows the folder and becomes the
// output there, or is removed there when the decode fails or a signal ends
// the command. Nothing is left in either place.
TEST_F(CliFilesTest, TheTemporaryFileFollowsAMovedFolder) {
    const std::vector<uint8_t> bmp = referenceBmp();
    const std::vector<uint8_t> sample = test::readFile(samplePath());
    const fs::path before = dir / "before", after = dir / "after";
    const std::string out = (before / "out.bmp").string();
    struct Case {
        const char* name;
        bool whole;  // the rest of the input follows; else the input ends early
        int signalNumber;
    };
    const Case cases[] = {{"succeeds", true, 0}, {"input cut short", false, 0}, {"SIGTERM", true, SIGTERM}};
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(before);
        test::writeFile(out, {'o', 'l', 'd'});
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        const char* argv[] = {"zurozuv", "decode", "-", out.c_str(), nullptr};
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(ZUROZUV_CLI_PATH, const_cast<char* const*>(argv));
            _exit(127);
        }
        ::close(in[0]);
        ASSERT_EQ(::write(in[1], sample.data(), 1000), 1000);
        bool seen = false;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             !seen && std::chrono::steady_clock::now() < until;)
            for (const auto& e : fs::directory_iterator(before))
                seen = seen || e.path().filename().string().find(".tmp") != std::string::npos;
        EXPECT_TRUE(seen);
        fs::rename(before, after);
        if (c.signalNumber != 0) {
            ::kill(child, c.signalNumber);
        } else if (c.whole) {
            const auto rest = static_cast<ssize_t>(sample.size() - 1000);
            EXPECT_EQ(::write(in[1], sample.data() + 1000, static_cast<size_t>(rest)), rest);
        }
        ::close(in[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.signalNumber != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.whole ? 0 : 1)) << status;
        }
        EXPECT_EQ(entries(), std::vector<std::string>{"after"});
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(after)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"out.bmp"});
        const std::vector<uint8_t> previous{'o', 'l', 'd'};
        EXPECT_EQ(test::readFile((after / "out.bmp").string()), c.whole && c.signalNumber == 0 ? bmp : previous);
        fs::remove_all(after);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
}

// How a regular file is replaced: by a new file renamed over it that keeps
// its mode, owner and group; or, where that would lose something, written
// over in place: a file with several links (every name sees the result), a
// folder that takes no new file, a file whose owner cannot be given to a new
// one. Nothing can write a file that is neither writable nor replaceable.
// Another user is had through root; without root only the cases that need
// none run.
TEST_F(CliFilesTest, ReplacedFilesKeepTheirOwnerLinksAndFolder) {
    const std::vector<uint8_t> bmp = referenceBmp();
    const std::vector<uint8_t> previous{'o', 'l', 'd'};
    const bool root = ::geteuid() == 0;
    const uid_t self = ::geteuid();
    const gid_t selfGroup = ::getegid();
    constexpr uid_t kOther = 65534;  // nobody
    ::chmod(dir.c_str(), 0755);
    struct Case {
        const char* name;
        bool needsRoot;
        bool asOther;      // the command runs as kOther
        mode_t folderMode;
        uid_t fileOwner;   // of the old file, and its group id too
        mode_t fileMode;
        bool linked;       // a second link to the old file
        bool succeeds;
        bool inPlace;      // the old file (its inode) gets the result
    };
    const Case cases[] = {
        {"plain", false, false, 0755, self, 0640, false, true, false},
        {"owner kept", true, false, 0755, kOther, 0640, false, true, false},
        {"hard link", false, false, 0755, self, 0644, true, true, true},
        {"folder not writable", false, !root ? false : true, 0555, !root ? self : kOther, 0644, false, true, true},
        {"owner cannot be given", true, true, 0777, 0, 0666, false, true, true},
        {"neither", true, true, 0755, 0, 0644, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        const fs::path folder = dir / "folder";
        fs::create_directory(folder);
        const std::string out = (folder / "out.bmp").string();
        test::writeFile(out, previous);
        const uid_t owner = c.fileOwner;
        const gid_t group = owner == self ? selfGroup : static_cast<gid_t>(owner);
        if (root) {
            ASSERT_EQ(::chown(out.c_str(), owner, group), 0);
        }
        ::chmod(out.c_str(), c.fileMode);
        const std::string link = (dir / "link.bmp").string();
        if (c.linked) {
            ASSERT_EQ(::link(out.c_str(), link.c_str()), 0);
        }
        ::chmod(folder.c_str(), c.folderMode);
        struct stat old {};
        ASSERT_EQ(::stat(out.c_str(), &old), 0);

        const std::string as = c.asOther ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        CliRun r = runShell(as + cliPath() + " decode " + shellQuoted(samplePath()) + " " + shellQuoted(out) + " 2>&1");
        ::chmod(folder.c_str(), 0755);
        struct stat now {};
        ASSERT_EQ(::stat(out.c_str(), &now), 0);
        if (c.succeeds) {
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(test::readFile(out), bmp);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.output.find("Permission denied"), std::string::npos) << r.output;
            EXPECT_EQ(test::readFile(out), previous);
        }
        EXPECT_EQ(now.st_ino == old.st_ino, c.inPlace || !c.succeeds);
        EXPECT_EQ(now.st_uid, owner);
        EXPECT_EQ(now.st_gid, group);
        EXPECT_EQ(now.st_mode & 07777, c.fileMode);
        if (c.linked) {
            EXPECT_EQ(test::readFile(link), bmp);
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"out.bmp"});
        fs::remove_all(folder);
        fs::remove(link);
    }
}

TEST_F(CliFilesTest, BatchesReportTheBadFileAndGoOn) {
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "out");
    test::FixtureSpec grey;
    grey.components = 1;
    grey.width = 50;
    grey.height = 40;
    std::vector<std::string> inputs = {path("in/a.jpg"), path("in/b.jpg"), path("in/c.jpg"), path("in/d.jpg"),
                                       path("in/e.jpg")};
    fs::copy_file(samplePath(), inputs[0]);
    // 200 equal bytes of 0x42 lack the FF D8 that starts a JPEG. The bad file stands second, so
    // the good ones after it show that the batch goes on.
    test::writeFile(inputs[1], std::vector<uint8_t>(200, 0x42));
    test::writeFile(inputs[2], test::makeJpeg(grey));
    test::writeFile(inputs[3], test::makeJpeg(test::FixtureSpec{}));
    fs::copy_file(samplePath(), inputs[4]);
    std::string all;
    for (const std::string& in : inputs) all += " " + shellQuoted(in);
    std::string outDir = shellQuoted(path("out"));

    struct Case {
        const char* name;
        std::string batch;      // the batch command's options
        std::string single;     // one file's command: IN and OUT replaced
        std::string extension;  // of the outputs
    };
    // Each batch is paired with a single-file command that gives the same picture; -j and
    // --threads are left out of the latter because they must not change the bytes.
    const Case cases[] = {
        {"decode", "decode", "decode IN OUT", ".bmp"},
        {"decode png -j 2", "decode --format png -j 2", "decode IN OUT", ".png"},
        {"decode -j 5 --threads 1", "decode -j 5 --threads 1 --scale 1/2", "decode --scale 1/2 IN OUT", ".bmp"},
        {"crop", "crop --margins 2,2,2,2", "crop IN OUT --margins 2,2,2,2", ".jpg"},
        {"crop -j3", "crop -j3 --crop 16x16+16+16", "crop IN OUT --crop 16x16+16+16", ".jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliRun r = runCli(c.batch + all + " -o " + outDir);
        EXPECT_EQ(r.status, 1) << r.output;
        // An exact comparison: one line for the bad file, and nothing at all about the others.
        EXPECT_EQ(r.output, "zurozuv: " + inputs[1] + ": File doesn't look like a JPEG\n");
        std::vector<std::string> made;
        for (const auto& e : fs::directory_iterator(dir / "out")) made.push_back(e.path().filename().string());
        // directory_iterator gives names in no particular order, so they are sorted before the
        // comparison.
        std::sort(made.begin(), made.end());
        std::vector<std::string> expected;
        for (const char* stem : {"a", "c", "d", "e"}) expected.push_back(stem + c.extension);
        EXPECT_EQ(made, expected);
        for (const char* stem : {"a", "c", "d", "e"}) {
            std::string single = path(std::string("single") + c.extension);
            std::string command = c.single;
            // IN is replaced before OUT, so the input path put in here must not contain the
            // letters OUT, or the next line would replace the wrong place.
            command.replace(command.find("IN"), 2, shellQuoted(path(std::string("in/") + stem + ".jpg")));
            command.replace(command.find("OUT"), 3, shellQuoted(single));
            CliRun one = runCli(command);
            ASSERT_EQ(one.status, 0) << one.output;
            EXPECT_EQ(test::readFile(path(std::string("out/") + stem + c.extension)), test::readFile(single)) << stem;
        }
        // Emptied after each case, since several cases use the same extension and old outputs
        // could hide missing ones.
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
    }
    // Every file good: status 0.
    CliRun r = runCli("decode -q " + shellQuoted(inputs[0]) + " " + shellQuoted(inputs[2]) + " -o " + outDir);
    EXPECT_EQ(r.status, 0) << r.output;
    // Two inputs of one name, and a folder that is not there.
    fs::copy_file(samplePath(), path("a.jpg"));
    // in/a.jpg and a.jpg lie in different folders but would both become out/a.bmp. This is refused
    // with status 2, unlike the status 1 of a file that fails.
    r = runCli("decode " + shellQuoted(inputs[0]) + " " + shellQuoted(path("a.jpg")) + " -o " + outDir);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("two inputs would both be written to"), std::string::npos) << r.output;
    r = runCli("decode " + shellQuoted(inputs[0]) + " -o " + shellQuoted(path("nowhere")));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("nowhere: can't write the outputs there (No such file or directory)"), std::string::npos);
}

// On a terminal the bar shows each phase up to its end, and a batch the files done.
TEST_F(CliFilesTest, ProgressOnATerminalReachesTheEndOfEachPhase) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // The bar is 30 cells wide: 1 of 2 files is 50%, drawn as 15 # and 15 dots, and a finished
    // phase fills all 30.
    std::string full(30, '#');
    struct Case {
        std::string args;
        std::vector<std::string> shown;  // empty: nothing at all
    };
    std::string sample = shellQuoted(samplePath());
    const Case cases[] = {
        {"decode " + sample + " " + shellQuoted(path("a.bmp")),
         {"decoding [" + full + "] 100%", "palette  [" + full + "] 100%", "mapping  [" + full + "] 100%"}},
        {"crop " + sample + " " + shellQuoted(path("a.jpg")) + " --margins 2,2,2,2", {"cropping [" + full + "] 100%"}},
        {"decode " + sample + " " + shellQuoted(path("copy.jpg")) + " -o " + shellQuoted(path("out")),
         {"files    [" + std::string(15, '#') + std::string(15, '.') + "]  50% 1/2 files",
          "files    [" + full + "] 100% 2/2 files"}},
        {"decode -q " + sample + " " + shellQuoted(path("b.bmp")), {}},
    };
    // The batch case needs both the folder and the second input; its command line above only names
    // them.
    fs::create_directory(dir / "out");
    fs::copy_file(samplePath(), path("copy.jpg"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Drain drain(pty.master);
        // Only standard error goes to the terminal, so the screen shows the bar and any messages.
        CliRun r = runShell(cliPath() + " " + c.args + " 2>" + shellQuoted(pty.slavePath));
        std::string screen = drain.finish();
        EXPECT_EQ(r.status, 0);
        // Searches the whole stream and not the final screen, because each redraw is still in the
        // bytes even after the bar has been erased.
        for (const std::string& s : c.shown) EXPECT_NE(screen.find(s), std::string::npos) << s << "\n" << screen;
        if (c.shown.empty()) {
            EXPECT_EQ(screen, "");
        } else {
            EXPECT_EQ(screen.back(), '\r');  // the bar is erased at the end
        }
    }
}

}  // namespace
