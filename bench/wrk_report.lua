-- wrk script of the benchmark. wrk has no proxy option: wrk connects to the address on its
-- command line (the proxy, or the origin for the direct runs) and sends the request line
-- given here. BENCH_TARGET is either an absolute URI ("http://127.0.0.1:PORT/1k.bin", for a
-- proxy) or a path ("/1k.bin", direct); BENCH_HOST is the origin's host:port for the Host line.
-- The request is built once and sent unchanged on kept-alive connections.
local target = os.getenv("BENCH_TARGET") or "/"
local host = os.getenv("BENCH_HOST")

wrk.method = "GET"
wrk.path = target
if host then
    wrk.headers["Host"] = host
end
wrk.headers["Connection"] = "keep-alive"

-- One machine-readable line at the end; latencies in microseconds.
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format(
        "RESULT requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d p50_us=%d p99_us=%d\n",
        summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(99)))
end
