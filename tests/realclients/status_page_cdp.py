#!/usr/bin/env python3
"""Drives a headless Chromium over its DevTools pipe: loads the proxy's status page through
the proxy, waits for the page's script to refresh it, sends a few requests through the proxy,
and checks that the page's figures count them and that the console stayed free of errors.
Usage: status_page_cdp.py CHROMIUM PROFILE PROXY_PORT ORIGIN SCREENSHOT [CHROMIUM FLAG...]"""
import base64
import json
import os
import subprocess
import sys
import time
import urllib.request

chromium, profile, port, origin, shot = sys.argv[1:6]
flags = sys.argv[6:]
status = f"http://127.0.0.1:{port}/veskproxy/"

to_browser_r, to_browser_w = os.pipe()
from_browser_r, from_browser_w = os.pipe()
os.set_inheritable(to_browser_r, True)
os.set_inheritable(from_browser_w, True)
proc = subprocess.Popen(
    [chromium, *flags, f"--user-data-dir={profile}", "--remote-debugging-pipe", "--window-size=1100,1500",
     "about:blank"],
    pass_fds=(3, 4, to_browser_r, from_browser_w),  # 3 and 4 stay open once set below
    preexec_fn=lambda: (os.dup2(to_browser_r, 3), os.dup2(from_browser_w, 4)),
    stdout=subprocess.DEVNULL, stderr=open(os.path.join(profile, "chromium.log"), "w"), start_new_session=True)
os.close(to_browser_r)
os.close(from_browser_w)
writer = os.fdopen(to_browser_w, "wb", buffering=0)
reader = os.fdopen(from_browser_r, "rb", buffering=0)
buffer = b""
next_id = 0
problems = []  # console errors, exceptions, log entries of level error


def note(message):
    method, params = message.get("method"), message.get("params", {})
    if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "warning", "assert"):
        problems.append("console." + params["type"] + ": " +
                        " ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", [])))
    elif method == "Runtime.exceptionThrown":
        problems.append("exception: " + json.dumps(params.get("exceptionDetails", {}))[:400])
    elif method == "Log.entryAdded" and params.get("entry", {}).get("level") in ("error", "warning"):
        entry = params["entry"]
        if not entry.get("url", "").endswith("/favicon.ico"):  # the browser's own guess, not the page
            problems.append("log: " + entry.get("text", "") + " " + entry.get("url", ""))


def receive(deadline):
    global buffer
    while b"\0" not in buffer:
        if time.time() > deadline:
            raise TimeoutError("no answer from the browser")
        chunk = reader.read(65536)
        if not chunk:
            raise EOFError("the browser went away")
        buffer += chunk
    text, buffer = buffer.split(b"\0", 1)
    return json.loads(text)


def call(method, params=None, session=None, timeout=30):
    global next_id
    next_id += 1
    message = {"id": next_id, "method": method, "params": params or {}}
    if session:
        message["sessionId"] = session
    writer.write(json.dumps(message).encode() + b"\0")
    deadline = time.time() + timeout
    while True:
        answer = receive(deadline)
        if answer.get("id") == next_id:
            if "error" in answer:
                raise RuntimeError(f"{method}: {answer['error']}")
            return answer.get("result", {})
        note(answer)


def fail(why):
    print("FAIL: " + why)
    for p in problems:
        print("  " + p)
    sys.exit(1)


try:
    target = call("Target.createTarget", {"url": "about:blank"})["targetId"]
    session = call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
    for domain in ("Runtime.enable", "Log.enable", "Page.enable"):
        call(domain, session=session)

    def evaluate(expression):
        return call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                    session=session)["result"].get("value")

    def figures():
        return evaluate("[Number(document.body.dataset.refreshes||0),"
                        "Number(document.querySelector('[data-k=\"requests\"]').textContent),"
                        "document.getElementById('recent-rows').textContent]")

    # The figures are None until the page has loaded (the expression throws on about:blank or a
    # page still on its way), which a loaded machine can make take seconds.
    def wait_for(done, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            f = figures()
            if f is not None and done(f):
                return f
            time.sleep(0.25)
        return figures() or [0, 0, ""]

    call("Page.navigate", {"url": status}, session=session)
    time.sleep(0.5)
    first = wait_for(lambda f: f[0] >= 1, 20)
    print(f"after the first refresh: {first[1]} requests")
    if first[0] < 1:
        fail("the page did not refresh itself from the JSON")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{port}"}))
    for n in range(1, 6):
        opener.open(f"http://{origin}/thing.txt?n={n}", timeout=10).read()
    later = wait_for(lambda f: f[0] >= first[0] + 1 and f[1] >= first[1] + 5 and "thing.txt?n=5" in f[2], 20)
    print(f"after {later[0]} refreshes: {later[1]} requests")
    if later[1] < first[1] + 5:
        fail(f"the figures did not count the five requests ({first[1]} then {later[1]})")
    if "thing.txt?n=5" not in later[2]:
        fail("the last requests do not list the five")
    png = base64.b64decode(call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True},
                                session=session)["data"])
    with open(shot, "wb") as f:
        f.write(png)
    # Whatever arrived meanwhile is read before the verdict on the console.
    evaluate("1")
    if problems:
        fail("the console has messages")
    print("ok")
finally:
    try:
        call("Browser.close", timeout=5)
    except Exception:
        pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
