#!/usr/bin/env python3
# Clients that stop reading, against a fresh server: N clients ask three 2 MB lists each and
# read nothing; meanwhile one client times 100 rounds of GetMetric, the list of a metric of
# three measures and AddMetric (synced). Usage: bench/stalled/run.py BIN/database N
import socket, struct, subprocess, sys, time, os, tempfile, shutil, random
binp = sys.argv[1]; nstall = int(sys.argv[2])
d = tempfile.mkdtemp()
port = random.randint(20000, 60000)
open(d+"/c.ini","w").write(f"tcpPort = {port}\ndir = {d}\ndatabaseName = t\nrequestLog = off\n")
p = subprocess.Popen([binp, "-c", d+"/c.ini"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(600):
    try:
        s = socket.create_connection(("127.0.0.1", port)); break
    except OSError: time.sleep(0.1)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def rd(n):
    b=b""
    while len(b)<n:
        x=s.recv(n-len(b))
        if not x: raise SystemExit("closed")
        b+=x
    return b
s.sendall(struct.pack("<BIBB", 6, 1, 2, 0)); rd(1)
s.sendall(struct.pack("<BIBB", 6, 2, 2, 0)); rd(1)
s.sendall(struct.pack("<BIH", 11, 2, 3) + b"".join(struct.pack("<Id", 10+i, 1.0) for i in range(3))); rd(4)
for f in range(0, 170000, 10000):
    body = b"".join(struct.pack("<Id", 1000+60*i, float(i%1000)) for i in range(f, f+10000))
    s.sendall(struct.pack("<BIH", 11, 1, 10000) + body); rd(4)
cl=[]
for k in range(nstall):
    c = socket.socket(); c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096); c.connect(("127.0.0.1", port))
    c.sendall(struct.pack("<BI", 8, 1) * 3); cl.append(c)
time.sleep(1)
s.settimeout(150)
t = time.time(); lat=[]
for i in range(100):
    a = time.time()
    s.sendall(struct.pack("<BI", 5, 2)); rd(7)
    s.sendall(struct.pack("<BI", 8, 2))
    # chunked stream: type byte 3? read until the end byte: chunk = marker + u16 count? read greedily
    # one chunk (255, count, three 12-byte records), then the end byte 254
    assert rd(5)[0] == 255
    rd(3 * 12)
    assert rd(1) == b"\xfe"
    s.sendall(struct.pack("<BIBB", 6, 100+i, 2, 0)); rd(1)
    lat.append(time.time()-a)
el = time.time()-t
lat.sort()
print(f"{binp} stalled={nstall}: 100 rounds {el:.2f}s, p50 {lat[50]*1000:.1f} ms, max {lat[-1]*1000:.0f} ms")
for c in cl: c.close()
p.terminate(); p.wait(); shutil.rmtree(d)
