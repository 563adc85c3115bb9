"""SCT files as bytes, for the scripts and the command-line tests: headers and data areas to
build, and headers and images to read back. Standard library only; the layout is written out
here so that what the codec reads and writes can be checked against an independent account:
a 2048-byte header, then each line as its separation runs, each run followed by its pad bytes."""

HEADER_SIZE = 2048
TITLE_SIZE = 80

# The physical sizes the saver writes, in millimetres, without their signs.
SAVER_HEIGHT_SIZE = b".26666666E+01"
SAVER_WIDTH_SIZE = b".34133333E+01"
# One inch.
INCH_SIZE = b".10000000E+01"


def count_text(value):
    """The 11-character count text: the decimal value, zero-padded."""
    return b"%011d" % value


def size_text(value):
    """A 13-character size text in the saver's style: a point, eight digits and an exponent."""
    exponent = 0
    while value >= 1.0:
        value /= 10.0
        exponent += 1
    while value < 0.1:
        value *= 10.0
        exponent -= 1
    digits = int(round(value * 1e8))
    if digits >= 100000000:  # rounded up to the next power of ten
        digits //= 10
        exponent += 1
    text = b".%08dE%+03d" % (digits, exponent)
    assert len(text) == 13, text
    return text


def header(separations, lines, pixels, title=b"", units=1, mask=7, height_size=INCH_SIZE,
           width_size=INCH_SIZE):
    """A 2048-byte header; the sizes are 13-character texts, each given a "+"."""
    h = bytearray(HEADER_SIZE)
    h[0:len(title)] = title[:TITLE_SIZE]
    h[80:82] = b"CT"
    h[1024] = units
    h[1025] = separations
    h[1026] = 0
    h[1027] = mask
    h[1028:1042] = b"+" + height_size
    h[1042:1056] = b"+" + width_size
    h[1056:1068] = b"+" + count_text(lines)
    h[1068:1080] = b"+" + count_text(pixels)
    return h


def default_sample(x, y, separation):
    """Every sample differs from its neighbours; the C++ tests' SctTest::DefaultSample."""
    return (y * 31 + separation * 67 + x * 7 + 1) & 0xFF


def data_area(separations, lines, pixels, pixel=None, pad=0, pad_value=0xEE):
    """pixel(x, y) gives the tuple of a pixel's separation samples (default_sample's when
    None); pad bytes of pad_value follow every run."""
    if pixel is None:
        def pixel(x, y):
            return tuple(default_sample(x, y, s) for s in range(separations))
    out = bytearray()
    for y in range(lines):
        samples = [pixel(x, y) for x in range(pixels)]
        for s in range(separations):
            out += bytes(p[s] for p in samples)
            out += bytes([pad_value]) * pad
    return out


def saver_title(name):
    """The title the saver writes for a file name: its UTF-8 bytes, or 80 spaces when they
    leave no room for the NUL."""
    encoded = name.encode()
    return encoded if len(encoded) < TITLE_SIZE else b" " * TITLE_SIZE


def saved_file(name, rgb_rows):
    """The bytes the saver writes for rows of (r, g, b) saved under a file name."""
    height, width = len(rgb_rows), len(rgb_rows[0])
    return bytes(header(3, height, width, title=saver_title(name), units=0,
                        height_size=SAVER_HEIGHT_SIZE, width_size=SAVER_WIDTH_SIZE) +
                 data_area(3, height, width, lambda x, y: rgb_rows[y][x]))


def parse_header(data):
    """The fields of a header, and whether its runs carry a pad byte: they do unless the data
    area is exactly lines x pixels x separations bytes."""
    separations = data[1025]
    height = int(data[1057:1068])
    width = int(data[1069:1080])
    plain = width * height * separations
    pad = 0 if len(data) - HEADER_SIZE == plain else 1
    return dict(width=width, height=height, separations=separations, units=data[1024],
                height_size=float(data[1029:1042]), width_size=float(data[1043:1056]), pad=pad)


def image_rows(data):
    """The image as rows of (r, g, b), or of grey levels for one separation."""
    h = parse_header(data)
    w, s, pad = h["width"], h["separations"], h["pad"]
    run = w + pad
    rows = []
    for y in range(h["height"]):
        line = data[HEADER_SIZE + y * s * run:HEADER_SIZE + (y + 1) * s * run]
        seps = [line[k * run:k * run + w] for k in range(s)]
        if s == 1:
            rows.append(list(seps[0]))
        elif s == 3:
            # The first separation is red.
            rows.append([(seps[0][x], seps[1][x], seps[2][x]) for x in range(w)])
        else:
            # Each colour is the product of its separation and the fourth, rounded.
            k = seps[3]
            rows.append([tuple((seps[c][x] * k[x] + 127) // 255 for c in range(3))
                         for x in range(w)])
    return rows
