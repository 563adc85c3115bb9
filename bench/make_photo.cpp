// Writes a photo-like RGB image as binary PPM to standard output, the same for every run:
// smooth gradients, soft-edged shapes, fine texture and a little sensor noise, so that a PNG
// writer meets what it meets in a scan rather than noise it cannot compress or flat colour.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Disc {
    double x, y, radius;
    double colour[3];
};

// Discs, grid levels and noise all draw from this one state in turn, so adding or moving a draw
// changes everything after it. It must not be zero, because shifts and xors of zero give zero for
// ever.
std::uint64_t gState = 0x9E3779B97F4A7C15u;

std::uint64_t Next() {
    gState ^= gState << 13;
    gState ^= gState >> 7;
    gState ^= gState << 17;
    return gState;
}

// The top 53 bits fill a double's precision exactly, so the result is at least 0 and below 1.
double Uniform() { return double(Next() >> 11) / double(std::uint64_t{1} << 53); }

// Rounds to nearest by adding a half and truncating: 99.6 becomes 100.1, then 100. The limits come
// first because converting a double outside the byte's range is undefined.
std::uint8_t Clamp(double value) {
    return static_cast<std::uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value + 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_photo WIDTH HEIGHT > image.ppm\n");
        return 2;
    }
    const long width = std::strtol(argv[1], nullptr, 10);
    const long height = std::strtol(argv[2], nullptr, 10);
    // Text without digits parses as 0 and is refused here too. The check precedes the casts below,
    // where a negative side would turn into a huge unsigned one.
    if (width <= 0 || height <= 0 || width > 100000 || height > 100000) {
        std::fprintf(stderr, "make_photo: sides from 1 to 100000 pixels\n");
        return 2;
    }
    const std::size_t w = std::size_t(width);
    const std::size_t h = std::size_t(height);

    // Light that varies slowly across the frame, one table per axis.
    std::vector<double> across(w), down(h);
    for (std::size_t x = 0; x < w; ++x) across[x] = std::sin(double(x) / 610.0) * 0.5 + 0.5;
    for (long y = 0; y < height; ++y)
        down[std::size_t(y)] = std::cos(double(y) / 470.0) * 0.5 + 0.5;

    std::vector<Disc> discs(9);
    for (Disc& disc : discs) {
        disc.x = Uniform() * double(width);
        disc.y = Uniform() * double(height);
        // Between 5 and 20 percent of the shorter side.
        disc.radius = (0.05 + 0.15 * Uniform()) * double(std::min(width, height));
        for (double& channel : disc.colour) channel = 40 + 180 * Uniform();
    }

    // Texture: random levels on a 12-pixel grid, interpolated between.
    constexpr long kCell = 12;
    // The last pixel needs its own cell and the level to its right: at width 25, x = 24 lies in
    // cell 2 and reads level 3, so four levels are needed, 25 / 12 + 2.
    const std::size_t gridWidth = std::size_t(width / kCell + 2);
    std::vector<double> grid(gridWidth * std::size_t(height / kCell + 2));
    for (double& level : grid) level = Uniform() * 16 - 8;

    std::printf("P6\n%ld %ld\n255\n", width, height);
    std::vector<std::uint8_t> row(3 * w);
    for (long y = 0; y < height; ++y) {
        const std::size_t gy = std::size_t(y / kCell);
        const double fy = double(y % kCell) / kCell;
        for (std::size_t x = 0; x < w; ++x) {
            double colour[3] = {70 + 120 * across[x] * down[std::size_t(y)],
                                60 + 90 * down[std::size_t(y)], 90 + 100 * across[x]};
            for (const Disc& disc : discs) {
                const double dx = double(x) - disc.x, dy = double(y) - disc.y;
                // Signed distance to the rim in units of 6 pixels, positive inside, so the soft
                // edge is 12 pixels wide. At 3 pixels outside, edge is -0.5, cover 0.25 and the
                // blend 0.2125.
                const double edge = (disc.radius - std::sqrt(dx * dx + dy * dy)) / 6.0;
                if (edge <= -1) continue;
                const double cover = edge >= 1 ? 1 : (edge + 1) / 2;
                for (int c = 0; c < 3; ++c)
                    colour[c] += (disc.colour[c] - colour[c]) * cover * 0.85;
            }
            const std::size_t gx = x / kCell;
            const double fx = double(x % kCell) / kCell;
            // Top left of the four surrounding levels; the row below starts gridWidth further on.
            const double* cell = &grid[gy * gridWidth + gx];
            const double texture = (cell[0] * (1 - fx) + cell[1] * fx) * (1 - fy) +
                                   (cell[gridWidth] * (1 - fx) + cell[gridWidth + 1] * fx) * fy;
            for (int c = 0; c < 3; ++c) {
                const double noise = double(Next() % 5) - 2;
                row[3 * x + std::size_t(c)] = Clamp(colour[c] + texture + noise);
            }
        }
        if (std::fwrite(row.data(), 1, row.size(), stdout) != row.size()) return 1;
    }
    // Buffered bytes may fail only now, so the exit status waits for the flush.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
