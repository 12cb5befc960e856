-- wrk script of the benchmark. wrk has no proxy option: wrk connects to the address on its
-- command line (the proxy, or the origin for the direct runs) and sends the request line
-- given here. BENCH_TARGET is either an absolute URI ("http://127.0.0.1:PORT/1k.bin", for a
-- proxy) or a path ("/1k.bin", direct); BENCH_HOST is the origin's host:port for the Host line.
-- The request is built once and sent unchanged on kept-alive connections.
--
-- BENCH_NUMBERED=1: every request asks for a URL of its own instead, the target with
-- "?n=THREAD-K" appended, K counting 1, 2, ... in each of wrk's threads, so that each is a new
-- resource for a cache. The last line then also tells how far each thread counted
-- ("NUMBERED counts=K1,K2,..."). BENCH_COUNTS, that line's list, makes a second pass over the
-- same URLs: thread i asks for its K_i URLs once each, then stops. BENCH_SERIES, a word, goes
-- before THREAD, so that a run numbered with it asks for URLs no run without it did.
local target = os.getenv("BENCH_TARGET") or "/"
local host = os.getenv("BENCH_HOST")
local numbered = os.getenv("BENCH_NUMBERED") == "1"
local again = os.getenv("BENCH_COUNTS")
local series = os.getenv("BENCH_SERIES") or ""

wrk.method = "GET"
wrk.path = target
if host then
    wrk.headers["Host"] = host
end
wrk.headers["Connection"] = "keep-alive"

local threads = {}
local limits = {}
if again then
    for k in string.gmatch(again, "%d+") do
        limits[#limits + 1] = tonumber(k)
    end
end

setup = function(thread)
    threads[#threads + 1] = thread
    thread:set("id", #threads)
    thread:set("limit", limits[#threads] or -1)
end

-- In each thread's own Lua state: id and limit come from setup.
counter = 0
answered = 0
if numbered then
    request = function()
        if limit >= 0 and counter >= limit then
            -- Every URL of this thread was asked for; ask the last again while the others end.
            return wrk.format(nil, target .. "?n=" .. series .. id .. "-" .. math.max(limit, 1))
        end
        counter = counter + 1
        return wrk.format(nil, target .. "?n=" .. series .. id .. "-" .. counter)
    end
    if again then
        response = function()
            answered = answered + 1
            if answered >= limit then
                wrk.thread:stop()
            end
        end
    end
end

-- One machine-readable line at the end; latencies in microseconds.
done = function(summary, latency, requests)
    local e = summary.errors
    local counts = {}
    for i, thread in ipairs(threads) do
        counts[i] = tostring(thread:get("counter") or 0)
    end
    io.write(string.format(
        "RESULT requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
        summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(99)))
    if numbered then
        io.write("NUMBERED counts=" .. table.concat(counts, ",") .. "\n")
    end
end
