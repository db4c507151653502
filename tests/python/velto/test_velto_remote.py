"""Reading an image as a remote client does, from a loopback HTTP server that serves byte
ranges: the tail first, then the footer and the head, then one row group's footer and the
sections of the columns wanted, into a buffer of the file's full size whose other bytes are
never fetched. Each step's requests and bytes are recorded against the file's size."""
import http.server
import re
import threading

import pytest

from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import Vector

TAIL_BYTES = 24
HEAD_BYTES = 16
RANGE = re.compile(r"bytes=(\d*)-(\d*)$")


class RangeServer:
    """Serves one object; every request must carry one byte range, and each is counted."""

    def __init__(self, body):
        self.body = body
        self.requests = 0
        self.bytes = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                m = RANGE.match(self.headers.get("Range", ""))
                if m is None or m.groups() == ("", ""):
                    self.send_error(416)
                    return
                size = len(server.body)
                first, last = m.groups()
                if first == "":  # the last n bytes
                    start, end = max(0, size - int(last)), size
                else:
                    start = int(first)
                    end = size if last == "" else min(size, int(last) + 1)
                if start >= end:
                    self.send_error(416)
                    return
                server.requests += 1
                server.bytes += end - start
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
                self.send_header("Content-Length", str(end - start))
                self.end_headers()
                self.wfile.write(server.body[start:end])

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/image.velto"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class RemoteFile:
    """A client holding a buffer of the file's size, filled only where it fetched."""

    def __init__(self, url):
        import urllib.request
        self._request = urllib.request
        self.url = url
        self.size = None
        self.buffer = None
        self.fetched = bytearray()  # 1 where fetched

    def _get(self, header):
        req = self._request.Request(self.url, headers={"Range": header})
        with self._request.urlopen(req) as r:
            assert r.status == 206
            m = re.match(r"bytes (\d+)-(\d+)/(\d+)$", r.headers["Content-Range"])
            return int(m.group(1)), int(m.group(3)), r.read()

    def tail(self, n):
        start, size, data = self._get(f"bytes=-{n}")
        self.size = size
        self.buffer = bytearray(size)
        self.fetched = bytearray(size)
        self._place(start, data)
        return data

    def fetch(self, offset, nbytes):
        if nbytes == 0:
            return
        start, _, data = self._get(f"bytes={offset}-{offset + nbytes - 1}")
        self._place(start, data)

    def _place(self, start, data):
        self.buffer[start:start + len(data)] = data
        self.fetched[start:start + len(data)] = b"\x01" * len(data)

    def image(self):
        return bytes(self.buffer)


def wide_image(vn, read_acceleration):
    """Four columns of 5,000 rows in each of four row groups."""
    w = vn.VeltoWriter(read_acceleration=read_acceleration, writer_tag="remote")
    for g in range(4):
        base = g * 5000
        w.add_row_group(Morsel({
            "id": Vector(4, list(range(base, base + 5000))),
            "price": Vector(21, [i * 0.25 for i in range(base, base + 5000)]),
            "name": Vector(60, [f"customer {i} with a name past the slot" for i in range(base, base + 5000)]),
            "code": Vector(3, [i % 97 for i in range(5000)]),
        }))
    return w.finish()


def same_morsel(a, b):
    return tuple(a.names) == tuple(b.names) and a.row_count == b.row_count and all(
        list(x) == list(y) for x, y in zip(a.columns, b.columns))


@pytest.mark.parametrize("read_acceleration", [False, True], ids=["spill", "for_storage"])
def test_tail_first_read_of_one_row_group(vn, read_acceleration):
    body = wide_image(vn, read_acceleration)
    group, wanted = 2, ["id", "name"]
    steps = []
    with RangeServer(body) as server:
        client = RemoteFile(server.url)

        def step(name, action):
            before = (server.requests, server.bytes)
            result = action()
            steps.append((name, server.requests - before[0], server.bytes - before[1]))
            return result

        tail = step("tail", lambda: client.tail(TAIL_BYTES))
        offset, nbytes = vn.footer_extent(tail, client.size)
        step("footer", lambda: client.fetch(offset, nbytes))
        step("head", lambda: client.fetch(0, HEAD_BYTES))
        meta = vn.read_metadata(client.image())
        assert meta["row_count"] == 20000
        rg = meta["row_groups"][group]
        step("row-group footer", lambda: client.fetch(rg["footer_offset"], rg["footer_bytes"]))
        if read_acceleration:
            # The row group's index sections (bloom filters, zone maps) are checked by
            # read_row_group_metadata, and only the row-group footer says where they lie:
            # a client that cannot parse it fetches the whole data region first.
            step("data region (index sections)",
                 lambda: client.fetch(rg["byte_offset"], rg["byte_bytes"]))
        rgm = vn.read_row_group_metadata(client.image(), group)
        columns = {c["name"]: c for c in rgm["columns"]}
        for name in wanted:
            c = columns[name]
            if not read_acceleration:  # otherwise already held with the data region
                step(f"sections of {name}",
                     lambda c=c: client.fetch(c["byte_offset"], c["byte_bytes"]))
        got = vn.read_morsel(client.image(), group, columns=wanted)

    assert same_morsel(got, vn.read_morsel(body, group, columns=wanted))
    # Nothing beyond what the client asked for, and no byte of the other row groups.
    fetched = sum(client.fetched)
    assert fetched == sum(s[2] for s in steps)
    for g, other in enumerate(meta["row_groups"]):
        if g != group:
            lo, hi = other["byte_offset"], other["footer_offset"] + other["footer_bytes"]
            assert not any(client.fetched[lo:hi]), f"fetched bytes of row group {g}"
    if not read_acceleration:
        assert fetched < len(body) // 4
    # The table of what each step fetched shows with pytest's -s.
    posture = "for_storage" if read_acceleration else "spill"
    print(f"\n{posture}: file of {len(body)} bytes, row group {group}, columns {wanted}")
    for name, requests, nbytes in steps:
        print(f"  {name:<30} {requests:>3} requests {nbytes:>9} bytes "
              f"{100.0 * nbytes / len(body):6.2f}% of the file")
    total = sum(s[2] for s in steps)
    print(f"  {'total':<30} {sum(s[1] for s in steps):>3} requests {total:>9} bytes "
          f"{100.0 * total / len(body):6.2f}% of the file")
