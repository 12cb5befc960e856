// Origin connections that authenticate their client's connection rather than its requests
// (NTLM, Negotiate): such a connection is never shared with another client, carries the next
// requests of its own client, and ends with that client's connection.
#include "http/HeaderFields.h"
#include "tests/engine/EngineFixture.h"

#include <map>

namespace vp::test {

namespace {

// An upstream proxy or origin that authenticates connections as NTLM and Kerberos do. A
// request without credentials on a connection not yet authenticated gets the challenge; an
// NTLM negotiation gets a second challenge naming its connection, and only the answer to that
// challenge, on that same connection, authenticates it; a Kerberos ticket authenticates the
// connection it came on at once. An authenticated connection's requests are served without
// credentials, with the number of the connection in the page.
class ConnectionAuthenticator {
public:
    static constexpr const char* Negotiation = "TlRMTVNTUAABAAAAB4IIog==";
    static constexpr const char* ChallengeOf = "TlRMTVNTUAACAAAA"; // then the connection's number
    static constexpr const char* AnswerTo = "TlRMTVNTUAADAAAA";    // then the number of the challenge
    static constexpr const char* Ticket = "YIIGhgYGKwYBBQUCoIIGejCCBnag";

    // `status` 407 with Proxy-Authenticate and Proxy-Authorization, or 401 with WWW-Authenticate
    // and Authorization.
    explicit ConnectionAuthenticator(int status)
        : status_(status), challengeField_(status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate"),
          credentialsField_(status == 407 ? "Proxy-Authorization" : "Authorization"),
          origin([this](const ReceivedRequest& r) { return Answer(r); })
    {
    }

    std::string Answer(const ReceivedRequest& r)
    {
        const std::string number = std::to_string(r.connection);
        if (authenticated_[r.connection])
            return Response("200 OK", "private page on connection " + number);
        const std::string credentials = ValueOf(r.header, credentialsField_);
        const std::string token = credentials.substr(credentials.find(' ') + 1);
        if (token == Ticket || token == AnswerTo + number) {
            authenticated_[r.connection] = true;
            return Response("200 OK", "private page on connection " + number);
        }
        const std::string status = status_ == 407 ? "407 Proxy Authentication Required" : "401 Unauthorized";
        if (token == Negotiation)
            return Response(status, "", {challengeField_ + ": NTLM " + ChallengeOf + number});
        return Response(status, "credentials needed",
                        {challengeField_ + ": Basic realm=\"site\", NTLM", challengeField_ + ": Negotiate"});
    }

    // The value of the first field `name` of a header, or "".
    static std::string ValueOf(const std::string& header, const std::string& name)
    {
        const HeaderFields fields(header);
        const auto value = fields.Value(name);
        return value ? std::string(*value) : std::string();
    }

    const int status_;
    const std::string challengeField_;
    const std::string credentialsField_;
    std::map<int, bool> authenticated_;
    TestOrigin origin;
};

} // namespace

using ConnectionCredentials = EngineTest;

TEST_F(ConnectionCredentials, AnAuthenticatedConnectionServesItsOwnClientAloneAndEndsWithIt)
{
    struct Case {
        const char* name;
        bool upstream; // through the upstream proxy (407), or straight to the origin (401)
        const char* scheme;
        bool handshake; // NTLM's three legs, or one Kerberos ticket
    };
    const Case cases[] = {
        {"NTLM to the upstream proxy", true, "NTLM", true},
        {"Negotiate to the origin, scheme in lower case", false, "negotiate", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(RunUntil([&] { return engine->OpenConnections() == 0; })); // A gets number 1
        ConnectionAuthenticator auth(k.upstream ? 407 : 401);
        TestOrigin& upstream = auth.origin;
        context.settings.UseProxy = k.upstream;
        context.settings.UpstreamProxy = {"127.0.0.1", upstream.Port()};
        const std::string target = "http://" + upstream.Authority() + "/private";
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + upstream.Authority() + "\r\n";
        const std::string credentialsField = k.upstream ? "Proxy-Authorization" : "Authorization";
        auto withCredentials = [&](const std::string& token) {
            return request + credentialsField + ": " + k.scheme + " " + token + "\r\n\r\n";
        };
        const std::string refused =
            k.upstream ? "HTTP/1.1 407 Proxy Authentication Required" : "HTTP/1.1 401 Unauthorized";

        auto a = std::make_unique<TestClient>(port);
        ASSERT_TRUE(a->WaitConnected());
        if (k.handshake) {
            a->Send(request + "\r\n");
            EXPECT_EQ(StatusLineOf(a->ReadResponse()), refused);
            a->Send(withCredentials(ConnectionAuthenticator::Negotiation));
            const std::string challenge = ConnectionAuthenticator::ValueOf(
                a->ReadResponse(), k.upstream ? "Proxy-Authenticate" : "WWW-Authenticate");
            ASSERT_NE(challenge.find(ConnectionAuthenticator::ChallengeOf), std::string::npos) << challenge;
            a->Send(withCredentials(ConnectionAuthenticator::AnswerTo +
                                    challenge.substr(challenge.find(ConnectionAuthenticator::ChallengeOf) +
                                                     std::string(ConnectionAuthenticator::ChallengeOf).size())));
        } else {
            a->Send(withCredentials(ConnectionAuthenticator::Ticket));
        }
        const std::string page = BodyOf(a->ReadResponse());
        ASSERT_FALSE(upstream.requests.empty());
        const int own = upstream.requests.back().connection;
        EXPECT_EQ(page, "private page on connection " + std::to_string(own));
        EXPECT_EQ(upstream.connections, 1);
        EXPECT_EQ(engine->IdleOriginConnections(), 0); // nothing in the pool for others

        // Clients without credentials get the challenge, each on a connection of its own. With
        // several loops, clients come until one shares A's loop, whose pool A's connection
        // would be in.
        std::vector<std::unique_ptr<TestClient>> others;
        bool sharedLoop = false;
        while (!sharedLoop && others.size() < 40) {
            others.push_back(std::make_unique<TestClient>(port));
            TestClient& b = *others.back();
            ASSERT_TRUE(b.WaitConnected());
            b.Send(request + "\r\n");
            const std::string answer = b.ReadResponse();
            EXPECT_EQ(StatusLineOf(answer), refused) << answer;
            ASSERT_FALSE(upstream.requests.empty());
            EXPECT_NE(upstream.requests.back().connection, own);
            sharedLoop = HolderOf(static_cast<int>(others.size()) + 1) == HolderOf(1);
        }
        ASSERT_TRUE(sharedLoop);

        // A's next request, without credentials, goes on A's connection.
        a->Send(request + "\r\n");
        EXPECT_EQ(BodyOf(a->ReadResponse()), "private page on connection " + std::to_string(own));
        EXPECT_EQ(upstream.requests.back().connection, own);
        EXPECT_EQ(engine->IdleOriginConnections(), 0);

        // A's connection ends, and its upstream connection with it; the others' stay theirs.
        a.reset();
        EXPECT_TRUE(RunUntil([&] { return !upstream.endedConnections.empty(); }));
        EXPECT_EQ(upstream.endedConnections, std::vector<int>{own});
        others.clear();
        EXPECT_TRUE(RunUntil([&] { return upstream.endedByPeer == upstream.connections; }));
    }
}

} // namespace vp::test
