"""The reads of README.md's "Reading from remote storage", made over a loopback HTTP server of
`Range` requests: the same file (six columns, eight row groups of 25,000 rows), written as a
spill file and with read acceleration; the tail by a suffix range, whose reply gives the size,
then the file footer and the head, then for the one row group that may hold the ids wanted its
footer and either the two wanted columns' sections or its whole data region, each into an
anonymous mapping of the file's size. The requests and bytes are those the README prints."""
import http.server
import mmap
import re
import threading
import urllib.request

import pytest

from halvek.morsels.morsel import Morsel
from halvek.vectors.vector import FLOAT64, INT32, INT64, STRING, Vector

TAIL_BYTES = 24
HEAD_BYTES = 16
RANGE = re.compile(r"bytes=(\d*)-(\d*)$")
CONTENT_RANGE = re.compile(r"bytes (\d+)-(\d+)/(\d+)$")

WANTED = ["id", "price"]
LO, HI = 110_000, 115_000  # ids that lie in row group 4 alone
# (requests, bytes fetched, file size), as the README prints them.
README_COUNTS = {False: (6, 404_859, 18_721_553), True: (5, 1_777_976, 14_090_361)}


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
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/sales.velto"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


class RemoteFile:
    """A client's copy of the object: an anonymous mapping of its size, written only where a
    range was fetched (a byte never fetched reads as zero). The ranges fetched are kept."""

    def __init__(self, url):
        self.url = url
        self.buffer = None
        self.ranges = []

    def _get(self, header):
        request = urllib.request.Request(self.url, headers={"Range": header})
        with urllib.request.urlopen(request) as reply:
            assert reply.status == 206
            span = CONTENT_RANGE.match(reply.headers["Content-Range"])
            first, last, size = map(int, span.groups())
            data = reply.read()
        assert len(data) == last - first + 1
        return first, size, data

    def tail(self, nbytes):
        """Fetches the last nbytes; the reply's size makes the buffer. Returns the size."""
        first, size, data = self._get(f"bytes=-{nbytes}")
        self.buffer = mmap.mmap(-1, size)
        self._place(first, data)
        return size

    def fetch(self, offset, nbytes):
        first, _, data = self._get(f"bytes={offset}-{offset + nbytes - 1}")
        assert first == offset
        self._place(first, data)

    def _place(self, first, data):
        self.buffer[first:first + len(data)] = data
        self.ranges.append((first, first + len(data)))

    def close(self):
        if self.buffer is not None:
            self.buffer.close()


def sales(first, rows):
    """The README's six columns of order lines, with the ids first to first + rows - 1."""
    ids = range(first, first + rows)
    return Morsel({
        "id": Vector(INT64, list(ids)),
        "customer": Vector(INT64, [i * 7919 % 100_000 for i in ids]),
        "price": Vector(FLOAT64, [None if i % 10 == 0 else i % 500 * 0.25 for i in ids]),
        "quantity": Vector(INT32, [i % 12 + 1 for i in ids]),
        "city": Vector(STRING, [("Oslo", "Lima", "Pune", "Kyiv")[i % 4] for i in ids]),
        "note": Vector(STRING, [f"order {i}: leave it at the door" for i in ids]),
    })


@pytest.fixture(scope="module")
def sales_groups():
    return [sales(g * 25_000, 25_000) for g in range(8)]


def sales_file(vn, sales_groups, read_acceleration):
    writer = vn.VeltoWriter(read_acceleration=read_acceleration)
    for morsel in sales_groups:
        writer.add_row_group(morsel)
    return writer.finish()


def read_ids(vn, client, step, lo, hi, wanted, skip=()):
    """The README's read: the columns `wanted` of each row group that may hold an id in
    [lo, hi); the sections of the columns in `skip` are left unfetched."""
    size = step("tail", lambda: client.tail(TAIL_BYTES))
    step("file footer", lambda: client.fetch(*vn.footer_extent(client.buffer[-TAIL_BYTES:], size)))
    step("head", lambda: client.fetch(0, HEAD_BYTES))
    meta = vn.read_metadata(client.buffer)
    morsels = []
    for g, group in enumerate(meta["row_groups"]):
        ids = group["column_statistics"][0]  # of "id"; None without read acceleration
        if ids is None:
            first, last = group["first_row"], group["first_row"] + group["row_count"] - 1
        else:
            first, last = ids["min_ordinal"], ids["max_ordinal"]
        if last < lo or first >= hi:
            continue
        step(f"row group {g}: footer",
             lambda: client.fetch(group["footer_offset"], group["footer_bytes"]))
        if ids is not None:  # read acceleration: the index sections are in the data region
            step(f"row group {g}: data region",
                 lambda: client.fetch(group["byte_offset"], group["byte_bytes"]))
        for column in vn.read_row_group_metadata(client.buffer, g)["columns"]:
            name = column["name"]
            if name in wanted and name not in skip and ids is None:
                step(f"row group {g}: {name}",
                     lambda: client.fetch(column["byte_offset"], column["byte_bytes"]))
        morsels.append(vn.read_morsel(client.buffer, g, columns=wanted))
    return meta, morsels


@pytest.mark.parametrize("read_acceleration", [False, True], ids=["spill", "read acceleration"])
def test_the_readme_remote_read(vn, sales_groups, read_acceleration):
    body = sales_file(vn, sales_groups, read_acceleration)
    steps = []
    with RangeServer(body) as server:
        client = RemoteFile(server.url)

        def step(name, action):
            before = (server.requests, server.bytes)
            result = action()
            steps.append((name, server.requests - before[0], server.bytes - before[1]))
            return result

        try:
            meta, found = read_ids(vn, client, step, LO, HI, WANTED)
        finally:
            client.close()

    assert found == [vn.read_morsel(body, 4, columns=WANTED)]
    assert (server.requests, server.bytes, len(body)) == README_COUNTS[read_acceleration]
    # No range fetched twice, and none reaches into another row group.
    ranges = sorted(client.ranges)
    assert all(a[1] <= b[0] for a, b in zip(ranges, ranges[1:])), ranges
    assert sum(end - start for start, end in ranges) == server.bytes
    for g, group in enumerate(meta["row_groups"]):
        if g != 4:
            lo, hi = group["byte_offset"], group["footer_offset"] + group["footer_bytes"]
            assert all(end <= lo or start >= hi for start, end in ranges), (g, ranges)
    # The table of what each step fetched shows with pytest's -s.
    print(f"\n{'read acceleration' if read_acceleration else 'spill'}: file of {len(body):,} "
          f"bytes, ids [{LO:,}, {HI:,}), columns {WANTED}")
    for name, requests, nbytes in steps + [("total", server.requests, server.bytes)]:
        print(f"  {name:<26} {requests:>2} requests {nbytes:>10,} bytes "
              f"{100.0 * nbytes / len(body):6.2f}% of the file")


def test_a_section_left_unfetched_fails_its_checksum(vn, sales_groups):
    body = sales_file(vn, sales_groups, False)
    with RangeServer(body) as server:
        client = RemoteFile(server.url)
        try:
            with pytest.raises(vn.VeltoError) as info:
                read_ids(vn, client, lambda name, action: action(), LO, HI, WANTED,
                         skip=["price"])
        finally:
            client.close()
    assert info.value.code == "ChecksumMismatch", info.value
