/*
 * Encodes interleaved samples as a single-scan lossless JPEG with one Huffman table fitted to the
 * image. encode makes two passes over the same differences: the first counts their categories,
 * from which buildTable derives the codes, and the second writes code and extra bits through
 * BitWriter. The headers go out between them, because the table must precede the scan that uses
 * it. Arguments outside the checked ranges give an empty result.
 */
#include "losslessjpeg.h"

#include <algorithm>
#include <array>
#include <vector>

namespace LosslessJpeg {

namespace {

// Difference categories 0..16 (T.81 table H.2); a 17th slot reserves the all-ones code.
constexpr int categoryCount = 17;
constexpr int maxCodeLength = 16;

/// The number of bits of the difference's magnitude (T.81 table H.2).
inline int categoryOf(int difference)
{
    // 5 and -5 both need 3 bits, 32768 needs 16. Zero is split off because __builtin_clz(0) is
    // undefined.
    const unsigned magnitude = unsigned(difference < 0 ? -difference : difference);
    return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

// counts and symbols have the form the file's table segment needs; code and length are indexed by
// category for encoding. A category that does not occur keeps length 0 and must not be written.
struct HuffmanTable
{
    std::array<quint8, maxCodeLength> counts{}; ///< codes of length 1..16
    std::vector<quint8> symbols;                ///< in code order
    std::array<quint16, categoryCount> code{};
    std::array<quint8, categoryCount> length{};
};

/// Code lengths from symbol frequencies, limited to 16 bits (T.81 Annex K.2).
HuffmanTable buildTable(const std::array<quint64, categoryCount> &frequencies)
{
    constexpr int slotCount = categoryCount + 1; // the last one is the reserved symbol
    std::array<quint64, slotCount> freq{};
    std::copy(frequencies.begin(), frequencies.end(), freq.begin());
    // The reserved slot takes a code that is dropped again below. It also gives a lone category a
    // partner: if every difference is 0, category 0 and the slot get one bit each, and the code 0
    // remains.
    freq[categoryCount] = 1;
    std::array<int, slotCount> codeSize{};
    std::array<int, slotCount> next;
    next.fill(-1);

    for (;;) {
        int v1 = -1, v2 = -1;
        for (int i = 0; i < slotCount; ++i) {
            if (freq[i] == 0)
                continue;
            if (v1 < 0 || freq[i] <= freq[v1]) {
                v2 = v1;
                v1 = i;
            } else if (v2 < 0 || freq[i] <= freq[v2]) {
                v2 = i;
            }
        }
        if (v2 < 0)
            break;
        freq[v1] += freq[v2];
        freq[v2] = 0;
        // next links the slots of one subtree. Merging lengthens each of their codes by one bit,
        // and v2's chain is hung onto the end of v1's.
        for (int i = v1;; i = next[i]) {
            ++codeSize[i];
            if (next[i] < 0) {
                next[i] = v2;
                break;
            }
        }
        for (int i = v2; i >= 0; i = next[i])
            ++codeSize[i];
    }

    std::array<int, 2 * slotCount + 1> bits{};
    for (int i = 0; i < slotCount; ++i)
        if (codeSize[i] > 0)
            ++bits[size_t(codeSize[i])];
    // move codes longer than 16 bits up the tree, two at a time
    for (int i = int(bits.size()) - 1; i > maxCodeLength; --i) {
        // Two codes of length i share a prefix: one moves to that prefix, the other pairs with a
        // code of length j, which grows by one bit. For i = 17 and j = 15 this takes two 17s and
        // one 15 and makes three 16s, filling the same code space.
        while (bits[size_t(i)] > 0) {
            int j = i - 2;
            while (bits[size_t(j)] == 0)
                --j;
            bits[size_t(i)] -= 2;
            bits[size_t(i - 1)] += 1;
            bits[size_t(j + 1)] += 2;
            bits[size_t(j)] -= 1;
        }
    }
    // drop the reserved symbol from the longest length
    int longest = maxCodeLength;
    // Stops because at least one frequency is non-zero, which encode guarantees by demanding at
    // least one sample. The code given up is the last of the longest, all ones, which JPEG
    // forbids.
    while (bits[size_t(longest)] == 0)
        --longest;
    bits[size_t(longest)] -= 1;

    HuffmanTable table;
    for (int i = 1; i <= maxCodeLength; ++i)
        table.counts[size_t(i - 1)] = quint8(bits[size_t(i)]);
    // symbols by code size, then by value; the longest sizes go to the rarest symbols
    std::vector<int> order;
    for (int s = 0; s < categoryCount; ++s)
        if (codeSize[s] > 0)
            order.push_back(s);
    // codeSize still holds the lengths before the limit; only their order is used, the final
    // lengths come from bits.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return codeSize[a] < codeSize[b]; });
    size_t position = 0;
    quint32 code = 0;
    for (int lengthIndex = 1; lengthIndex <= maxCodeLength; ++lengthIndex) {
        for (int k = 0; k < bits[size_t(lengthIndex)]; ++k, ++position) {
            const int symbol = order[position];
            table.symbols.push_back(quint8(symbol));
            table.code[size_t(symbol)] = quint16(code++);
            table.length[size_t(symbol)] = quint8(lengthIndex);
        }
        // Codes count up within a length and gain a zero bit for the next: one code each of
        // lengths 1, 2 and 3 gives 0, 10 and 110.
        code <<= 1;
    }
    return table;
}

class BitWriter
{
public:
    explicit BitWriter(size_t expectedBytes) { bytes.reserve(expectedBytes); }

    /// Appends the low `bits` bits of value (at most 32 at once).
    void put(quint32 value, int bits)
    {
        // At most 7 bits stay pending between calls, so 32 more fit the accumulator; stale higher
        // bits are cut off by the quint8 cast.
        accumulator = (accumulator << bits) | (quint64(value) & ((quint64(1) << bits) - 1u));
        pending += bits;
        while (pending >= 8) {
            pending -= 8;
            const auto byte = quint8(accumulator >> pending);
            bytes.push_back(byte);
            if (byte == 0xFF)
                bytes.push_back(0); // byte stuffing
        }
    }

    /// Pads the last byte with one bits (T.81 F.1.2.3).
    void finish()
    {
        if (pending > 0)
            put(0x7F, 8 - pending);
    }

    const std::vector<quint8> &data() const { return bytes; }

private:
    std::vector<quint8> bytes;
    quint64 accumulator = 0;
    int pending = 0;
};

void appendWord(QByteArray &out, int value)
{
    out.append(char((value >> 8) & 0xFF)).append(char(value & 0xFF));
}

void appendMarker(QByteArray &out, quint8 marker)
{
    out.append(char(0xFF)).append(char(marker));
}

/// Prediction differences of every sample, in scan order, reduced modulo 2^16.
std::vector<int> differences(const std::uint16_t *samples, int width, int height, int components,
                             std::ptrdiff_t rowStride, int precision)
{
    std::vector<int> result(size_t(width) * size_t(height) * size_t(components));
    const int initial = 1 << (precision - 1);
    size_t index = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint16_t *row = samples + y * rowStride;
        const std::uint16_t *above = row - rowStride;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < components; ++c) {
                const int sample = row[x * components + c];
                int predicted;
                if (x > 0)
                    predicted = row[(x - 1) * components + c];
                else if (y > 0)
                    predicted = above[c];
                else
                    predicted = initial;
                // Wrapping keeps differences short: sample 10 after 65530 gives 16, not -65520.
                // The result lies in -32767..32768, and a decoder adding modulo 2^16 gets the
                // sample back.
                int difference = (sample - predicted) & 0xFFFF;
                if (difference > 32768)
                    difference -= 65536;
                result[index++] = difference;
            }
        }
    }
    return result;
}

} // namespace

QByteArray encode(const std::uint16_t *samples, int width, int height, int components,
                  std::ptrdiff_t rowStride, int precision)
{
    if (!samples || width <= 0 || height <= 0 || width > 65535 || height > 65535 || components < 1
        || components > 4 || precision < 2 || precision > 16 || rowStride < std::ptrdiff_t(width) * components)
        return {};

    const std::vector<int> diffs = differences(samples, width, height, components, rowStride, precision);
    std::array<quint64, categoryCount> frequencies{};
    for (int d : diffs)
        ++frequencies[size_t(categoryOf(d))];
    const HuffmanTable table = buildTable(frequencies);

    QByteArray out;
    appendMarker(out, 0xD8);

    appendMarker(out, 0xC4);
    appendWord(out, 2 + 1 + maxCodeLength + int(table.symbols.size()));
    out.append('\0'); // class 0, table 0
    for (quint8 count : table.counts)
        out.append(char(count));
    for (quint8 symbol : table.symbols)
        out.append(char(symbol));

    appendMarker(out, 0xC3);
    appendWord(out, 8 + 3 * components);
    out.append(char(precision));
    appendWord(out, height);
    appendWord(out, width);
    out.append(char(components));
    // Component ids run from 1 and must match those in the scan header; 0x11 means no subsampling.
    for (int c = 0; c < components; ++c)
        out.append(char(c + 1)).append(char(0x11)).append('\0');

    appendMarker(out, 0xDA);
    appendWord(out, 6 + 2 * components);
    out.append(char(components));
    for (int c = 0; c < components; ++c)
        out.append(char(c + 1)).append('\0');
    out.append(char(1)).append('\0').append('\0'); // predictor 1, no point transform

    BitWriter writer(diffs.size() + 64);
    for (int d : diffs) {
        const int category = categoryOf(d);
        // the code, then the category's low bits of the difference (ones' complement when
        // negative); category 16 (difference 32768) carries no extra bits
        const int extraBits = category < 16 ? category : 0;
        // 5 is sent as 101; -5 uses the low three bits of -6, 010, and the leading 0 tells the
        // decoder that it is negative.
        const quint32 extra = quint32(d < 0 ? d - 1 : d) & ((1u << extraBits) - 1u);
        writer.put((quint32(table.code[size_t(category)]) << extraBits) | extra,
                   table.length[size_t(category)] + extraBits);
    }
    writer.finish();
    out.append(reinterpret_cast<const char *>(writer.data().data()), qsizetype(writer.data().size()));
    appendMarker(out, 0xD9);
    return out;
}

} // namespace LosslessJpeg
