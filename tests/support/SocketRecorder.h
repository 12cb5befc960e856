// A recorder of socket events for the tests of the socket kinds.
#pragma once

#include "platform/Socket.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vp::test {

using platform::Socket;
using platform::SocketFamily;

// Records the events, and takes every connection request into the socket `acceptInto`.
struct Recorder : platform::SocketEvents {
    std::vector<std::string> log;
    std::string received;
    bool inside = false; // set by a test around its own calls
    bool eventInside = false;
    SocketFamily* family = nullptr;
    int acceptInto = -1;
    int errorNumber = -1;
    std::string errorText;
    bool takeData = true;

    void Note(const std::string& what)
    {
        log.push_back(what);
        eventInside = eventInside || inside;
    }
    void OnConnectionRequest(Socket& listener, int requestId) override
    {
        Note("request");
        if (family && acceptInto > 0)
            (*family)(acceptInto).Accept(listener, requestId);
    }
    void OnConnect(Socket&) override { Note("connect"); }
    void OnDataArrival(Socket& s, std::int64_t) override
    {
        Note("data");
        if (takeData)
            received += s.GetData();
    }
    void OnSendProgress(Socket&) override { Note("progress"); }
    void OnSendComplete(Socket&) override { Note("complete"); }
    void OnClose(Socket&) override { Note("close"); }
    void OnError(Socket&, int number, const std::string& description) override
    {
        Note("error");
        errorNumber = number;
        errorText = description;
    }
    int Count(const std::string& what) const { return static_cast<int>(std::count(log.begin(), log.end(), what)); }
};

} // namespace vp::test
