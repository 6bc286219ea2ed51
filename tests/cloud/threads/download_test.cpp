// The file downloader against a real HTTP server on loopback.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cloud/download.h"
#include "common/log.h"
#include "support/daemon.h"
#include "support/http_server.h"
#include "support/part_test.h"

namespace {

// A body with a NUL and high bytes: saved byte for byte, not as a C string.
const std::string kPayload = std::string("firmware\0\xff\x01 image", 17);

// Runs a local server that records its requests, so a test can check both what was saved and
// whether the network was used at all.
class Download : public PartTest {
protected:
    Download() : PartTest(Start{.board = false}) {}

    // dir and name are taken by value because download_file wants writable char pointers; it gets
    // copies that last for the call, and the caller's strings are not touched.
    int fetch(const std::string& url, std::string dir, std::string name)
    {
        return download_file(url.c_str(), dir.data(), name.data());
    }

    // Answers by path alone. /old redirects to a file that has kPayload, and any path not listed
    // gets a 404 with the body "missing".
    HttpServer server{[](const HttpRequest& r) {
        if (r.target == "/old")
            return redirect_to("/files/new.bin");
        if (r.target == "/files/new.bin" || r.target == "/fw.bin")
            return reply(200, kPayload);
        if (r.target == "/empty")
            return reply(200, "");
        return reply(404, "missing");
    }};
};

TEST_F(Download, CreatesTheMissingDirectoriesAndSavesTheBody)
{
    const std::string dir = root.file("a/b/c");
    EXPECT_EQ(fetch(server.url("/fw.bin"), dir, "fw.bin"), 0);
    EXPECT_EQ(read_file(dir + "/fw.bin"), kPayload);
    // The file must come from a single request; the header check after it fixes the agent name the
    // server sees.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].headers["user-agent"], "libcurl-agent/1.0");
    EXPECT_TRUE(root.logged("文件已下载到: " + dir + "/fw.bin"));
}

struct BodyCase {
    const char* name;
    const char* target;
    // The exact content of the file afterwards, compared as a string with its length, so a NUL
    // inside is no problem.
    std::string saved;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class DownloadBody : public Download, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(DownloadBody, SavesTheFinalBody)
{
    // The result is 0 for all rows, the 404 included, so the content of the file is what tells
    // them apart.
    EXPECT_EQ(fetch(server.url(GetParam().target), root.path(), "out.bin"), 0);
    ASSERT_TRUE(root.exists("out.bin"));
    EXPECT_EQ(root.read("out.bin"), GetParam().saved);
}

// The redirect row must save the body of the second answer, not of the first. An empty body still
// creates a file. An error status does not count as a failure: the 404 page is saved like any
// other body.
const BodyCase kBodies[] = {
    {"redirect_followed", "/old", kPayload},
    {"empty_body_empty_file", "/empty", ""},
    {"error_status_saved_as_is", "/nothing", "missing"},
};
INSTANTIATE_TEST_SUITE_P(Bodies, DownloadBody, ::testing::ValuesIn(kBodies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Download, AnExistingTargetIsLeftAloneWithoutARequest)
{
    root.write("dl/fw.bin", "old");
    ::mkdir(root.file("dl/sub").c_str(), 0755);
    // Result 0 covers "already there" as well as "downloaded". The second call shows that a
    // directory with the target's name also counts as existing.
    EXPECT_EQ(fetch(server.url("/fw.bin"), root.file("dl"), "fw.bin"), 0);
    EXPECT_EQ(fetch(server.url("/fw.bin"), root.file("dl"), "sub"), 0);
    EXPECT_EQ(root.read("dl/fw.bin"), "old");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(root.logged("[WARN] 文件已存在: " + root.file("dl/fw.bin") + "\n跳过下载.\n")) << root.log();
}

TEST_F(Download, AFailedTransferLeavesNoFile)
{
    // Nothing listens on this port, so the connection is refused and no body ever arrives.
    const std::string url = "http://127.0.0.1:" + std::to_string(DaemonProcess::closed_port()) + "/fw.bin";
    testing::internal::CaptureStderr();
    // A failed transfer also returns 0. The caller learns of it from standard error and from the
    // missing file, not from the result.
    EXPECT_EQ(fetch(url, root.path(), "fw.bin"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("curl_easy_perform() 失败: "), std::string::npos) << err;
    EXPECT_FALSE(root.exists("fw.bin"));
}

TEST_F(Download, ADirectoryThatCannotBeMadeIsResultOne)
{
    // A regular file stands where a parent directory is needed, so creating plain/sub must fail.
    // This is the case with result 1, and it ends before any request.
    root.write("plain", "a file, not a directory");
    EXPECT_EQ(fetch(server.url("/fw.bin"), root.file("plain/sub"), "fw.bin"), 1);
    EXPECT_TRUE(server.requests().empty());
}

// The path dir/name fills a 1024-byte buffer with its NUL: 1023 bytes are fetched, one
// more is refused before any request, never cut to another file's name.
TEST_F(Download, APathOneByteTooLongIsRefusedNotCut)
{
    struct Row {
        size_t length;
        bool fetched;
    };
    for (const Row row : {Row{1023, true}, Row{1024, false}}) {
        // Folders of at most 200 bytes (a name may not exceed 255), then the file name.
        std::string dir = root.file(std::to_string(row.length));
        const std::string name = "fw.bin";
        // Each round adds a slash and up to 200 letters, the last one just what is missing. With
        // 450 bytes to go, the rounds add 201, 201 and 48, the last being a slash and 47 letters.
        while (dir.size() + 1 + name.size() < row.length)
            dir += "/" + std::string(std::min<size_t>(200, row.length - dir.size() - 2 - name.size()), 'd');
        // Stops the test if the length is not exact, since one byte either way would test the
        // wrong side of the limit.
        ASSERT_EQ(dir.size() + 1 + name.size(), row.length) << dir;
        // The server keeps its requests over both rows, so each row compares with the count at its
        // start.
        const size_t requests = server.requests().size();
        testing::internal::CaptureStderr();
        EXPECT_EQ(fetch(server.url("/fw.bin"), dir, name), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string path = dir + "/" + name;
        if (row.fetched) {
            EXPECT_EQ(read_file(path), kPayload) << err;
            EXPECT_EQ(server.requests().size(), requests + 1);
        } else {
            EXPECT_NE(err.find("路径过长: " + path), std::string::npos) << err;
            EXPECT_EQ(server.requests().size(), requests);
            // The first 1023 bytes of the refused path end in "fw.bi", the name a cut path would
            // have produced.
            EXPECT_EQ(access(path.substr(0, 1023).c_str(), F_OK), -1) << "saved under a cut name";
        }
    }
}

// A full disk, as a file-size limit in a child process: the short write is caught and
// the partial file removed.
TEST_F(Download, AShortWriteLeavesNoPartialFile)
{
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    // The file-size limit cannot be confined to one call, so it is set in a child process and the
    // parent keeps its own. The child leaves through _exit, which skips the destructors of the
    // fixture it shares by copy, and its standard error goes into the pipe.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        ::signal(SIGXFSZ, SIG_IGN);
        // Eight bytes against a payload of 17, so the write breaks off partway. With SIGXFSZ
        // ignored, going over the limit makes the write fail with EFBIG instead of killing the
        // child.
        rlimit limit{8, 8};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string dir = root.path();
        std::string name = "fw.bin";
        ::_exit(download_file(server.url("/fw.bin").c_str(), dir.data(), name.data()) == 0 ? 0 : 2);
    }
    ::close(err_pipe[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string err;
    char buf[512];
    // Ends when no write end is open any more: the child's went with its exit and the parent's was
    // closed above. Without that close the read would wait for ever.
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    ::close(err_pipe[0]);
    // Exit code 0 stands for a result of 0 from download_file and 2 for any other. A child killed
    // by a signal fails the WIFEXITED half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(root.exists("fw.bin"));
    EXPECT_NE(err.find("写入文件失败 " + root.file("fw.bin") + ": File too large"), std::string::npos) << err;
}

}  // namespace
