// The diagnostic files of unknown header lines in the folder the proxy was started from, and
// the header boxes: credentials never appear in either, and a file the proxy does not own is
// left alone.
#include "tests/engine/EngineFixture.h"

#include <algorithm>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp::test {
namespace {

// The engine started in its application folder, as the diagnostic files are made in the
// current folder; with the cache on, which has response headers parsed.
class DiagnosticFiles : public EngineTest {
protected:
    DiagnosticFiles() : EngineTest(true) {}
    void SetUp() override
    {
        char here[4096];
        ASSERT_NE(::getcwd(here, sizeof here), nullptr);
        started_ = here;
        ASSERT_EQ(::chdir(app.Path().c_str()), 0);
        EngineTest::SetUp();
    }
    void TearDown() override
    {
        EngineTest::TearDown();
        if (!started_.empty()) {
            ASSERT_EQ(::chdir(started_.c_str()), 0);
        }
    }
    std::string RequestFile() const { return app.File("UA_Request_Get_UNKNOWN.txt"); }
    std::string ResponseFile() const { return app.File("OR_Response_Get_UNKNOWN.txt"); }
    int Logged(const std::string& part) const
    {
        return static_cast<int>(std::count_if(view.log.begin(), view.log.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }

private:
    std::string started_;
};

const char* const Secrets[] = {"pw-1", "sess-2", "csrf-3", "api-4", "token-5", "cookie-6", "sig-7"};

std::string Request(const std::string& authority)
{
    return "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
           "\r\nX-Password: pw-1\r\nX-Session: sess-2\r\nX-CSRF: csrf-3\r\nX-Api-Secret: api-4\r\n"
           "X-Plain: visible\r\n\r\n";
}

TestOrigin::Responder Answer()
{
    return [](const ReceivedRequest&) {
        return Response(
            "200 OK", "x",
            {"X-Origin-Token: token-5", "Set-Cookie: c=cookie-6", "X-Signature: sig-7", "X-Origin-Plain: shown"});
    };
}

} // namespace

TEST_F(DiagnosticFiles, CredentialLikeFieldsAreHiddenInTheFilesAndTheHeaderBoxes)
{
    TestOrigin origin(Answer());
    ASSERT_EQ(StatusLineOf(Fetch(Request(origin.Authority()))), "HTTP/1.1 200 OK");
    engine.reset(); // writes what the files still hold
    const std::string requests = ReadFile(RequestFile());
    const std::string responses = ReadFile(ResponseFile());
    for (const char* line : {"X-Password: <hidden>\r\n", "X-Session: <hidden>\r\n", "X-CSRF: <hidden>\r\n",
                             "X-Api-Secret: <hidden>\r\n", "X-Plain: visible\r\n"})
        EXPECT_NE(requests.find(line), std::string::npos) << line << " missing in\n" << requests;
    for (const char* line : {"X-Origin-Token: <hidden>\r\n", "X-Signature: <hidden>\r\n", "X-Origin-Plain: shown\r\n"})
        EXPECT_NE(responses.find(line), std::string::npos) << line << " missing in\n" << responses;
    std::string boxes;
    for (const auto* box : {&view.requestHeaders, &view.responseHeaders})
        for (const std::string& text : *box)
            boxes += text;
    for (const char* line : {"X-Api-Secret: <hidden>\r\n", "X-Plain: visible\r\n", "Set-Cookie: <hidden>\r\n",
                             "X-Origin-Token: <hidden>\r\n", "X-Origin-Plain: shown\r\n"})
        EXPECT_NE(boxes.find(line), std::string::npos) << line << " missing in\n" << boxes;
    for (const char* secret : Secrets) {
        EXPECT_EQ(requests.find(secret), std::string::npos) << secret;
        EXPECT_EQ(responses.find(secret), std::string::npos) << secret;
        EXPECT_EQ(boxes.find(secret), std::string::npos) << secret;
    }
}

// Another user's file where the proxy writes the unknown request lines, there before it starts.
class ForeignDiagnosticFile : public DiagnosticFiles {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give a file to another user";
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        WriteFile(RequestFile(), "planted\r\n");
        ASSERT_EQ(::chmod(RequestFile().c_str(), 0666), 0);
        ASSERT_EQ(::chown(RequestFile().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        DiagnosticFiles::SetUp();
    }
};

TEST_F(ForeignDiagnosticFile, IsLeftAloneAndTheLogSaysSoOnce)
{
    TestOrigin origin(Answer());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(StatusLineOf(Fetch(Request(origin.Authority()))), "HTTP/1.1 200 OK");
    engine.reset();
    EXPECT_EQ(ReadFile(RequestFile()), "planted\r\n");
    EXPECT_EQ(Logged(RequestFile() + " is left alone: it belongs to another user"), 1);
    // The other file is the proxy's own and is written as ever.
    EXPECT_NE(ReadFile(ResponseFile()).find("X-Origin-Plain: shown\r\n"), std::string::npos);
    EXPECT_EQ(Logged("left alone"), 1);
}

} // namespace vp::test
