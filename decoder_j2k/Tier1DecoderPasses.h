// Tier1DecoderPasses.h - the MQ decoder, the three coding passes, raw segments and the
// reconstruction of one code-block. Included once per instruction set into its own namespace
// (the includer defines T1_ROW_SIMD for the row loops); every build decodes the same samples.
// No include guard: meant to be included more than once.

namespace {

struct QeEntry {
    uint16_t qe;
    uint8_t nmps, nlps, sw;
};

// ISO/IEC 15444-1 Table C.2.
const QeEntry kQe[47] = {{0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
                         {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
                         {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
                         {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
                         {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
                         {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
                         {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
                         {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
                         {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
                         {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
                         {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
                         {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0}};

constexpr int kCtxRL = 17, kCtxUni = 18, kContexts = 19;

#define T1_INLINE inline __attribute__((always_inline))

// The same states with the more probable symbol folded in, each packed in one word: the
// interval size in bits 0-15, the MPS in bit 16 and the state's own index (state << 1 | MPS) from
// bit 24. A context holds such a word, so a decision reads its interval size with no further
// load; the words that follow an MPS and an LPS decision (the switch applied) are looked up by
// index only when the interval is renormalised.
struct MqStates {
    uint64_t word[94];
    uint64_t next[94][2];  // [index][after an LPS]
    MqStates() {
        for (int i = 0; i < 94; ++i) word[i] = uint64_t(kQe[i >> 1].qe) | uint64_t(i & 1) << 16 | uint64_t(i) << 24;
        for (int i = 0; i < 47; ++i)
            for (int mps = 0; mps < 2; ++mps) {
                next[i << 1 | mps][0] = word[kQe[i].nmps << 1 | mps];
                next[i << 1 | mps][1] = word[kQe[i].nlps << 1 | (kQe[i].sw ? 1 - mps : mps)];
            }
    }
};
const MqStates kMq;

using Contexts = uint64_t[kContexts];

void ResetContexts(Contexts& ctx) {
    for (auto& c : ctx) c = kMq.word[0];
    ctx[0] = kMq.word[4 << 1];
    ctx[kCtxRL] = kMq.word[3 << 1];
    ctx[kCtxUni] = kMq.word[46 << 1];
}

// The MQ decoder's registers. C is held 32 bits further up a 64-bit word than the decoding
// procedure draws it, so up to 40 bits of the bytes that follow lie in it already: CT counts
// the bits left before the procedure's next byte would be due. Bytes are taken in when a
// decision's shift needs more bits than are there, as many as fit (but for the rare byte held
// back below), so most decisions test nothing but the shift against CT.
// The bytes of a segment are followed by 0xFF 0xFF (a marker: the decoder feeds ones from there
// on and never moves past it), so no byte read needs a bound (reads of eight bytes at once stop
// at bulkEnd). The passes keep a copy in locals, so the registers stay in machine registers.
struct Mq {
    const uint8_t* bp;
    const uint8_t* bulkEnd;  // the last position eight bytes can be read from (the 0xFF 0xFF after the
        // segment included), or null
    uint64_t c;
    uint32_t a;
    int ct;
};

// Takes in the next byte at the bit position the procedure would have added it at.
T1_INLINE void ByteIn(Mq& m) {
    if (m.bp[0] == 0xFF) {
        const uint32_t next = m.bp[1];
        if (next > 0x8F) {
            m.c += uint64_t(0xFF) << (40 - m.ct);
            m.ct += 8;
        } else {
            ++m.bp;
            m.c += uint64_t(next) << (41 - m.ct);
            m.ct += 7;
        }
    } else {
        ++m.bp;
        m.c += uint64_t(m.bp[0]) << (40 - m.ct);
        m.ct += 8;
    }
}

// Whether the byte after a 0xFF has its top bit set: a conforming coder never writes one
// there (the bit it stuffs is 0), but where one comes, adding it carries into the bits of the
// 0xFF still waiting in C, which the procedure does only once they have all gone up. Such a byte
// is taken in at that moment, not ahead.
T1_INLINE bool CarryAhead(const Mq& m) { return m.bp[0] == 0xFF && m.bp[1] >= 0x80 && m.bp[1] <= 0x8F && m.ct > 0; }

T1_INLINE void Refill(Mq& m) {
    // Where the eight bytes from the last one taken in lie inside the segment and the bytes
    // whose followers are taken hold no 0xFF, all of them at once.
    if (__builtin_expect(m.bp <= m.bulkEnd && m.ct <= 24, 1)) {
        uint64_t w;
        std::memcpy(&w, m.bp, sizeof w);
        w = __builtin_bswap64(w);
        const int k = (40 - m.ct) >> 3;
        const uint64_t x = ~w;
        const uint64_t ff = (x - 0x0101010101010101ull) & w & 0x8080808080808080ull;
        if (!(ff & (~0ull << (64 - 8 * k)))) {
            m.c += ((w << 8) >> (64 - 8 * k)) << (48 - m.ct - 8 * k);
            m.bp += k;
            m.ct += 8 * k;
            return;
        }
    }
    while (m.ct <= 24) {
        if (__builtin_expect(CarryAhead(m), 0)) return;
        ByteIn(m);
    }
}

// Shifts C by n bits when fewer than n are in it (after a byte was held back): as far as the
// bits go, the byte, the rest. The registers go in and come back by value, so the caller's copy
// never has its address taken and stays in machine registers.
__attribute__((noinline)) Mq ShiftSlow(Mq m, int n) {
    while (n > 0) {
        if (m.ct == 0) ByteIn(m);
        const int k = n < m.ct ? n : m.ct;
        m.c <<= k;
        m.ct -= k;
        n -= k;
    }
    Refill(m);
    return m;
}

void MqInit(Mq& m, const uint8_t* start, const uint8_t* end) {
    m.bp = start;
    m.bulkEnd = end - start >= 6 ? end - 6 : nullptr;
    m.c = uint64_t(start[0]) << 48;
    m.ct = 0;
    ByteIn(m);
    m.c <<= 7;
    m.ct -= 7;
    m.a = 0x8000;
    Refill(m);
}

// One decision, without branches on its outcome: the conditional exchange and the
// renormalisation are selects and one shift by the leading zeros of A.
T1_INLINE int MqDecode(Mq& m, Contexts& ctx, int cx) {
    const uint64_t e = ctx[cx];
    const uint32_t qe = uint32_t(e) & 0xFFFF;
    const int mps = int(e >> 16) & 1;
    uint32_t a = m.a - qe;
    // C in the lower sub-interval (the LPS's unless the exchange swaps them).
    const bool lower = uint32_t(m.c >> 48) < qe;
    const int d = mps ^ int(a < qe) ^ int(lower);
    // Mask arithmetic, not a select the compiler may turn into a branch on the decoded bit.
    m.c -= (uint64_t(qe) << 48) & (uint64_t(lower) - 1);
    a = lower ? qe : a;
    const int n = __builtin_clz(a) - 16;  // 0 when A needs no renormalisation
    const uint64_t next = kMq.next[e >> 24][d ^ mps];
    ctx[cx] = n ? next : e;
    m.a = a << n;
    // Bytes are taken in only when a shift needs more bits than C holds.
    if (__builtin_expect(n > m.ct, 0)) {
        Refill(m);
        if (n > m.ct) {
            m = ShiftSlow(m, n);
            return d;
        }
    }
    m.c <<= n;
    m.ct -= n;
    return d;
}

// A decision whose outcome the caller branches on anyway: where it is the more probable symbol
// and A stays at or above 0x8000 (no renormalisation, no change of state, no bits taken), only A
// and C move; otherwise the full decision.
T1_INLINE int MqDecodeBranching(Mq& m, Contexts& ctx, int cx) {
    const uint64_t e = ctx[cx];
    const uint32_t qe = uint32_t(e) & 0xFFFF;
    const uint32_t a = m.a - qe;
    if (__builtin_expect(a >= 0x8000 && uint32_t(m.c >> 48) >= qe, 1)) {
        m.a = a;
        m.c -= uint64_t(qe) << 48;
        return int(e >> 16) & 1;
    }
    return MqDecode(m, ctx, cx);
}

// The same decision on a context state held in a local (so in a machine register): the two
// words that may follow are read as soon as the state is known, beside the decision, and the
// one taken is picked after it, so no store and load of the state lies between two decisions
// of one context.
T1_INLINE int MqDecodeState(Mq& m, uint64_t& e) {
    const uint64_t* next = kMq.next[e >> 24];
    const uint64_t afterMps = next[0], afterLps = next[1];
    const uint32_t qe = uint32_t(e) & 0xFFFF;
    const int mps = int(e >> 16) & 1;
    uint32_t a = m.a - qe;
    const bool lower = uint32_t(m.c >> 48) < qe;
    const bool lps = (a < qe) != lower;
    m.c -= (uint64_t(qe) << 48) & (uint64_t(lower) - 1);
    a = lower ? qe : a;
    const int n = __builtin_clz(a) - 16;
    const uint64_t taken = lps ? afterLps : afterMps;
    e = n ? taken : e;
    m.a = a << n;
    if (__builtin_expect(n > m.ct, 0)) {
        Refill(m);
        if (n > m.ct) {
            m = ShiftSlow(m, n);
            return mps ^ int(lps);
        }
    }
    m.c <<= n;
    m.ct -= n;
    return mps ^ int(lps);
}

// Raw (bypass) bits: after a 0xFF byte the next byte carries 7 bits.
struct Raw {
    const uint8_t* bp;
    const uint8_t* end;
    uint32_t c;
    int ct;
};

T1_INLINE int RawBit(Raw& r) {
    if (r.ct == 0) {
        const uint32_t previous = r.c;
        r.c = r.bp < r.end ? *r.bp++ : 0xFFu;
        r.ct = previous == 0xFF ? 7 : 8;
    }
    --r.ct;
    return int((r.c >> r.ct) & 1);
}

// The state of a code-block lies in one word per column of each 4-row stripe (a column of
// padding on either side). Bits 0-5 hold the significance of rows -1 to 4 (row -1 is the last
// row of the stripe above, row 4 the first of the stripe below), bits 6-11 their signs, bits
// 12-15 the visit marks of rows 0-3 and bits 16-19 their first-refinement marks. The
// neighbourhood of row j is then bits j to j + 2 of the column's word and its two neighbours'.
enum : uint32_t {
    kSigRows = 0x3F,  // significance of rows -1 .. 4
    kSigOwn = 0x1E,  // significance of rows 0 .. 3
    kVisit = 1u << 12,
    kVisitAll = 0xFu << 12,
    kRefined = 1u << 16,
};
T1_INLINE uint32_t SigBit(int j) { return 2u << j; }

// The 9-bit neighbourhood of row j: the west column in bits 0-2, the own column in bits 3-5 (the
// sample itself in bit 4), the east column in bits 6-8; each from north to south.
T1_INLINE uint32_t Neighbourhood(uint32_t l, uint32_t c, uint32_t r, int j) {
    return ((l >> j) & 7) | (((c >> j) & 7) << 3) | (((r >> j) & 7) << 6);
}

struct Tables {
    uint8_t zero[4][512];  // [orientation][neighbourhood]
    uint8_t sign[256];  // [significance of N S W E | their signs << 4]: context << 1 | flip
    Tables() {
        for (int o = 0; o < 4; ++o)
            for (int n = 0; n < 512; ++n) {
                auto bit = [&](int b) {
                    return (n >> b) & 1;
                };
                const int h = bit(1) + bit(7), v = bit(3) + bit(5), d = bit(0) + bit(2) + bit(6) + bit(8);
                zero[o][n] = uint8_t(ZeroContext(h, v, d, o));
            }
        for (int n = 0; n < 256; ++n) sign[n] = uint8_t(SignContext(n));
    }
};
const Tables kTables;

T1_INLINE int DecodeSign(Mq& mq, Contexts& ctx, uint32_t l, uint32_t c, uint32_t r, int j) {
    const uint32_t index = ((c >> j) & 1) | (((c >> (j + 2)) & 1) << 1) | (((l >> (j + 1)) & 1) << 2) |
                           (((r >> (j + 1)) & 1) << 3) | (((c >> (j + 6)) & 1) << 4) | (((c >> (j + 8)) & 1) << 5) |
                           (((l >> (j + 7)) & 1) << 6) | (((r >> (j + 7)) & 1) << 7);
    const int e = kTables.sign[index];
    return MqDecode(mq, ctx, e >> 1) ^ (e & 1);
}

struct Block {
    uint32_t* flags;  // word of stripe 0, column 0 (column -1 is padding)
    int32_t* m;  // w x h magnitudes, written when a sample turns significant
    int w, h, fstride, stripes;
    const uint8_t* zc;  // zero-coding contexts of the band's orientation
    bool causal;  // stripes do not see the stripe below
};

// One stripe as the passes walk it.
struct Stripe {
    uint32_t* f;  // column 0 of this stripe
    uint32_t* above;  // column 0 of the stripe above, or null (first stripe, or causal coding)
    uint32_t* below;  // column 0 of the stripe below, or null
    int32_t* m;  // row 0 of the stripe's magnitudes
    int rows;
};

T1_INLINE Stripe StripeAt(const Block& b, int s) {
    uint32_t* f = b.flags + size_t(s) * size_t(b.fstride);
    return Stripe{f, s > 0 && !b.causal ? f - b.fstride : nullptr, s + 1 < b.stripes ? f + b.fstride : nullptr,
                  b.m + size_t(s) * 4 * size_t(b.w), std::min(4, b.h - 4 * s)};
}

// Sample (x, j) of the stripe turns significant: its own bits, and the copies the stripes above
// and below read as their rows 4 and -1. Its sign goes to cn, apart from the word c the
// neighbourhoods are read from, so the contexts of the samples after it do not wait for the
// sign's decision (the pass stores c | cn).
T1_INLINE void Significant(const Stripe& st, int x, int j, int w, uint32_t& c, uint32_t& cn, int neg, int32_t one) {
    c |= SigBit(j);
    cn |= uint32_t(neg) << (j + 7);
    if (j == 0 && st.above) st.above[x] |= (1u << 5) | (uint32_t(neg) << 11);
    if (j == 3 && st.below) st.below[x] |= 1u | (uint32_t(neg) << 6);
    st.m[j * w + x] = one;
}

using Row0 = std::integral_constant<int, 0>;
using Row1 = std::integral_constant<int, 1>;
using Row2 = std::integral_constant<int, 2>;
using Row3 = std::integral_constant<int, 3>;

// Calls step(j) for each row of a stripe column: with constant rows for a full stripe (the shifts
// become immediates), with a counted row otherwise.
#define T1_FOR_ROWS(rows, step)                           \
    do {                                                  \
        if ((rows) == 4) {                                \
            step(Row0{});                                 \
            step(Row1{});                                 \
            step(Row2{});                                 \
            step(Row3{});                                 \
        } else {                                          \
            for (int jj = 0; jj < (rows); ++jj) step(jj); \
        }                                                 \
    } while (0)

template <bool kRaw>
__attribute__((noinline)) void SignificancePass(const Block& b, Mq& mqState, Raw& rawState, Contexts& ctx, int plane) {
    Mq mq = mqState;
    Raw raw = rawState;
    const int w = b.w;
    const uint8_t* zc = b.zc;
    const int32_t one = int32_t(1u << plane);
    for (int s = 0; s < b.stripes; ++s) {
        const Stripe st = StripeAt(b, s);
        uint32_t* f = st.f;
        // l and c without the signs this pass decodes, which ln and cn hold.
        uint32_t l = f[-1], c = f[0], ln = 0, cn = 0;
        for (int x = 0; x < w; ++x) {
            const uint32_t r = f[x + 1];
            // Nothing significant around the column, or all of it significant: nothing to code.
            if (((l | c | r) & kSigRows) && (c & kSigOwn) != kSigOwn) {
                auto step = [&](auto row) __attribute__((always_inline)) {
                    const int j = row;
                    if (c & SigBit(j)) return;
                    const uint32_t n = Neighbourhood(l, c, r, j);
                    if (!n) return;
                    // Coded here: the cleanup pass skips it, and if it turns significant the
                    // refinement pass of this bit-plane too.
                    c |= kVisit << j;
                    const int bit = kRaw ? RawBit(raw) : MqDecode(mq, ctx, zc[n]);
                    if (bit) {
                        const int neg = kRaw ? RawBit(raw) : DecodeSign(mq, ctx, l | ln, c | cn, r, j);
                        Significant(st, x, j, w, c, cn, neg, one);
                    }
                };
                T1_FOR_ROWS(st.rows, step);
                f[x] = c | cn;
            }
            l = c;
            ln = cn;
            c = r;
            cn = 0;
        }
    }
    mqState = mq;
    rawState = raw;
}

template <bool kRaw>
__attribute__((noinline)) void RefinementPass(const Block& b, Mq& mqState, Raw& rawState, Contexts& ctx, int plane) {
    Mq mq = mqState;
    Raw raw = rawState;
    const int w = b.w;
    const int32_t one = int32_t(1u << plane);
    // The pass's three contexts in locals.
    uint64_t first = ctx[14], firstNear = ctx[15], later = ctx[16];
    for (int s = 0; s < b.stripes; ++s) {
        const Stripe st = StripeAt(b, s);
        uint32_t* f = st.f;
        int32_t* m = st.m;
        const uint32_t rows = (1u << st.rows) - 1;
        // Sixteen columns at a time: the rows to refine (those significant before this
        // bit-plane's significance pass), those refined before and those with a significant
        // neighbour, four bits a column, are gathered first (none of them changes in this pass),
        // then taken one after another, so the number of rows to refine in a column is not
        // branched on.
        for (int x0 = 0; x0 < w; x0 += 16) {
            const int n = std::min(16, w - x0);
            uint64_t todo = 0, refined = 0, near = 0;
            for (int k = 0; k < n; ++k) {
                const uint32_t l = f[x0 + k - 1], c = f[x0 + k], r = f[x0 + k + 1];
                const uint32_t lr = (l | r) & kSigRows, own = c & kSigRows;
                todo |= uint64_t((c >> 1) & ~(c >> 12) & rows) << (4 * k);
                refined |= uint64_t((c >> 16) & 0xF) << (4 * k);
                near |= uint64_t((lr | lr >> 1 | lr >> 2 | own | own >> 2) & 0xF) << (4 * k);
            }
            if (!todo) continue;
            for (uint64_t t = todo; t; t &= t - 1) {
                const int p = __builtin_ctzll(t);
                int bit;
                if (kRaw) {
                    bit = RawBit(raw);
                } else if ((refined >> p) & 1) {
                    bit = MqDecodeState(mq, later);
                } else if ((near >> p) & 1) {
                    bit = MqDecodeState(mq, firstNear);
                } else {
                    bit = MqDecodeState(mq, first);
                }
                m[(p & 3) * w + x0 + (p >> 2)] |= bit ? one : 0;
            }
            for (int k = 0; k < n; ++k) f[x0 + k] |= uint32_t((todo >> (4 * k)) & 0xF) << 16;
        }
    }
    ctx[14] = first;
    ctx[15] = firstNear;
    ctx[16] = later;
    mqState = mq;
    rawState = raw;
}

__attribute__((noinline)) void CleanupPass(const Block& b, Mq& mqState, Contexts& ctx, int plane) {
    Mq mq = mqState;
    const int w = b.w;
    const uint8_t* zc = b.zc;
    const int32_t one = int32_t(1u << plane);
    for (int s = 0; s < b.stripes; ++s) {
        const Stripe st = StripeAt(b, s);
        uint32_t* f = st.f;
        uint32_t l = f[-1], c = f[0], ln = 0, cn = 0;
        for (int x = 0; x < w; ++x) {
            const uint32_t r = f[x + 1];
            auto step = [&](auto row) __attribute__((always_inline)) {
                const int j = row;
                if (c & (SigBit(j) | (kVisit << j))) return;
                if (MqDecode(mq, ctx, zc[Neighbourhood(l, c, r, j)]))
                    Significant(st, x, j, w, c, cn, DecodeSign(mq, ctx, l | ln, c | cn, r, j), one);
            };
            if (st.rows == 4) {
                if (!((l | c | r) & kSigRows)) {
                    // A full column with nothing significant around it (hence nothing visited):
                    // one run-length decision, and where the run breaks, the sample that broke
                    // it and those below it.
                    if (MqDecodeBranching(mq, ctx, kCtxRL)) {
                        int j = MqDecode(mq, ctx, kCtxUni) << 1;
                        j |= MqDecode(mq, ctx, kCtxUni);
                        Significant(st, x, j, w, c, cn, DecodeSign(mq, ctx, l | ln, c | cn, r, j), one);
                        switch (j) {
                            case 0:
                                step(Row1{});
                                [[fallthrough]];
                            case 1:
                                step(Row2{});
                                [[fallthrough]];
                            case 2:
                                step(Row3{});
                                [[fallthrough]];
                            default:
                                break;
                        }
                        f[x] = c | cn;
                    }
                } else if ((((c >> 1) | (c >> 12)) & 0xF) != 0xF) {
                    // Some row neither significant nor visited.
                    step(Row0{});
                    step(Row1{});
                    step(Row2{});
                    step(Row3{});
                    // The visit marks of this bit-plane end here.
                    c &= ~kVisitAll;
                    f[x] = c | cn;
                } else if (c & kVisitAll) {
                    // Every row significant or visited: only the visit marks end.
                    c &= ~kVisitAll;
                    f[x] = c | cn;
                }
            } else {
                for (int j = 0; j < st.rows; ++j) step(j);
                c &= ~kVisitAll;
                f[x] = c | cn;
            }
            l = c;
            ln = cn;
            c = r;
            cn = 0;
        }
    }
    mqState = mq;
}

#undef T1_FOR_ROWS

// Row j of a stripe out of the state words and magnitudes: a sample never significant has a
// stale magnitude, which the mask drops; a visited one (by the last significance pass) takes the
// last bit-plane's half step.
T1_ROW_SIMD void ReconstructRow(const uint32_t* f, const int32_t* m, int32_t* out, int w, int j, uint32_t halfVisited,
                                uint32_t halfOther) {
    for (int x = 0; x < w; ++x) {
        const uint32_t s = f[x];
        const uint32_t visited = (s >> (j + 12)) & 1, sig = (s >> (j + 1)) & 1, neg = (s >> (j + 7)) & 1;
        out[x] = ReconstructInt(m[x], sig, neg, visited ? halfVisited : halfOther);
    }
}
T1_ROW_SIMD void ReconstructRow(const uint32_t* f, const int32_t* m, float* out, int w, int j, float halfVisited,
                                float halfOther, float scale) {
    for (int x = 0; x < w; ++x) {
        const uint32_t s = f[x];
        const uint32_t visited = (s >> (j + 12)) & 1, sig = (s >> (j + 1)) & 1, neg = (s >> (j + 7)) & 1;
        const uint32_t bits = ReconstructFloatBits(m[x], sig, neg, visited ? halfVisited : halfOther, scale);
        std::memcpy(out + x, &bits, sizeof bits);
    }
}

// Code-block rows go to planes far larger than the caches, read back by the wavelet only once
// the whole tile is decoded: whole cache lines are streamed past the caches (the line is not
// read before it is overwritten), the ragged ends stored as usual. The code-block's writer fences
// once it is done, so its rows are visible to whichever worker runs the wavelet.
#if LUMO_X86_ANY
constexpr bool kStreamRows = true;
T1_INLINE void StreamRow(uint32_t* dst, const uint32_t* src, int n) {
    const int head = int(((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) >> 2);
    if ((reinterpret_cast<uintptr_t>(dst) & 3) != 0 || n < head + 16) {
        if (src)
            std::memcpy(dst, src, sizeof(uint32_t) * size_t(n));
        else
            std::memset(dst, 0, sizeof(uint32_t) * size_t(n));
        return;
    }
    const int lines = (n - head) >> 4, body = head + lines * 16;
    if (src) {
        std::memcpy(dst, src, sizeof(uint32_t) * size_t(head));
        for (int x = head; x < body; x += 4)
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)));
        std::memcpy(dst + body, src + body, sizeof(uint32_t) * size_t(n - body));
    } else {
        std::memset(dst, 0, sizeof(uint32_t) * size_t(head));
        const __m128i zero = _mm_setzero_si128();
        for (int x = head; x < body; x += 4) _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x), zero);
        std::memset(dst + body, 0, sizeof(uint32_t) * size_t(n - body));
    }
}
T1_INLINE void StreamFence() { _mm_sfence(); }
#else
constexpr bool kStreamRows = false;
T1_INLINE void StreamRow(uint32_t* dst, const uint32_t* src, int n) {
    if (src)
        std::memcpy(dst, src, sizeof(uint32_t) * size_t(n));
    else
        std::memset(dst, 0, sizeof(uint32_t) * size_t(n));
}
T1_INLINE void StreamFence() {}
#endif

}  // namespace

void DecodeOne(const CodeblockDeviceInfo& cb, bool reversible, uint32_t* state, int32_t* data) {
    const int w = cb.width, h = cb.height;
    if (w <= 0 || h <= 0) return;
    int32_t* outI = static_cast<int32_t*>(cb.output);
    float* outF = static_cast<float*>(cb.output);
    // Zero bits are the zero of both sample types.
    auto clear = [&] {
        for (int y = 0; y < h; ++y) StreamRow(reinterpret_cast<uint32_t*>(outI + size_t(y) * cb.stride), nullptr, w);
        StreamFence();
    };
    // Bit-planes that do not fit the 31 magnitude bits of a sample are not decodable here.
    const int top = cb.magnitudeBitplanes - 1 - cb.missingMsbs;
    if (cb.passes <= 0 || cb.length <= 0 || top < 0 || top > 30) {
        clear();
        return;
    }
    const int stripes = (h + 3) / 4;
    Block b{state + 1, data, w, h, w + 2, stripes, kTables.zero[cb.orientation & 3], (cb.codeblockStyle & 8) != 0};
    std::memset(state, 0, sizeof(uint32_t) * size_t(w + 2) * size_t(stripes));
    const int style = cb.codeblockStyle;
    const bool bypass = (style & 1) != 0, reset = (style & 2) != 0, termall = (style & 4) != 0,
               segsym = (style & 32) != 0;
    Contexts ctx;
    ResetContexts(ctx);
    Mq mq;
    Raw raw{nullptr, nullptr, 0, 0};
    const uint8_t* dataEnd = cb.data + cb.length;
    const uint8_t* segStart = cb.data;
    int segment = 0;
    auto segmentEnd = [&](int index) -> const uint8_t* {
        if (cb.segmentCount <= 1 || cb.segmentLengths == nullptr) return dataEnd;
        if (index >= cb.segmentCount) return dataEnd;
        const uint8_t* e = segStart + std::max(cb.segmentLengths[index], 0);
        return e > dataEnd ? dataEnd : e;
    };
    int plane = top;
    int type = 2;  // 0 significance, 1 refinement, 2 cleanup
    int lastType = 2, lastPlane = top;
    // A segment the block's last bytes do not end is copied, so the marker can follow it.
    thread_local std::vector<uint8_t> padded;
    auto startMq = [&](const uint8_t* from, const uint8_t* to) {
        if (to == dataEnd) {
            MqInit(mq, from, to);
            return;
        }
        const size_t n = size_t(to - from);
        if (padded.size() < n + 2) padded.resize(std::max(n + 2, size_t(4096)));
        std::memcpy(padded.data(), from, n);
        padded[n] = 0xFF;
        padded[n + 1] = 0xFF;
        MqInit(mq, padded.data(), padded.data() + n);
    };
    const uint8_t* segEnd = segmentEnd(0);
    startMq(segStart, segEnd);
    for (int k = 0; k < cb.passes && plane >= 0; ++k) {
        const bool rawPass = bypass && k >= 10 && type != 2;
        if (k > 0) {
            const bool boundary = termall || (bypass && k >= 10 && (k - 1) > 8 && ((k - 1) + 2) % 3 != 0);
            if (boundary) {
                segStart = segEnd;
                ++segment;
                segEnd = segmentEnd(segment);
                if (rawPass)
                    raw = Raw{segStart, segEnd, 0, 0};
                else
                    startMq(segStart, segEnd);
            }
        }
        if (type == 0) {
            if (rawPass)
                SignificancePass<true>(b, mq, raw, ctx, plane);
            else
                SignificancePass<false>(b, mq, raw, ctx, plane);
        } else if (type == 1) {
            if (rawPass)
                RefinementPass<true>(b, mq, raw, ctx, plane);
            else
                RefinementPass<false>(b, mq, raw, ctx, plane);
        } else {
            CleanupPass(b, mq, ctx, plane);
            if (segsym)
                for (int i = 0; i < 4; ++i) MqDecode(mq, ctx, kCtxUni);
        }
        if (reset) ResetContexts(ctx);
        lastType = type;
        lastPlane = plane;
        if (type == 2) {
            --plane;
            type = 0;
        } else {
            ++type;
        }
    }
    // Each sample is reconstructed at the middle of the last interval decoded for it: that of
    // the last bit-plane, but where the last pass was a significance pass, the bit-plane above
    // for the samples that pass did not reach (those significant before it).
    const int shift = cb.roiShift;
    if (shift <= 0) {
        // Without region-of-interest scaling: rows of selects and masks the compiler vectorises.
        // The half step of a sample's last interval is that of the last bit-plane, or of the one
        // above where the last pass was a significance pass that did not reach it.
        const bool partial = lastType == 0;
        const uint32_t halfLast = (1u << lastPlane) >> 1;
        const uint32_t halfOther = partial ? (1u << (lastPlane + 1)) >> 1 : halfLast;
        const float halfLastF = 0.5f * float(int64_t(1) << lastPlane);
        const float halfOtherF = partial ? 0.5f * float(int64_t(1) << (lastPlane + 1)) : halfLastF;
        // Each row is made in a small buffer and streamed out.
        alignas(64) uint32_t row[1024];
        const bool staged = kStreamRows && w <= 1024;
        for (int y = 0; y < h; ++y) {
            const uint32_t* f = b.flags + size_t(y >> 2) * size_t(b.fstride);
            const int32_t* m = data + size_t(y) * size_t(w);
            int32_t* toI = staged ? reinterpret_cast<int32_t*>(row) : outI + size_t(y) * cb.stride;
            float* toF = staged ? reinterpret_cast<float*>(row) : outF + size_t(y) * cb.stride;
            if (reversible)
                ReconstructRow(f, m, toI, w, y & 3, halfLast, halfOther);
            else
                ReconstructRow(f, m, toF, w, y & 3, halfLastF, halfOtherF, cb.scale);
            if (staged) StreamRow(reinterpret_cast<uint32_t*>(outI + size_t(y) * cb.stride), row, w);
        }
        StreamFence();
        return;
    }
    for (int y = 0; y < h; ++y) {
        const uint32_t* f = b.flags + size_t(y >> 2) * size_t(b.fstride);
        const int j = y & 3;
        const int32_t* m = data + size_t(y) * size_t(w);
        int32_t* rowI = outI + size_t(y) * cb.stride;
        float* rowF = outF + size_t(y) * cb.stride;
        for (int x = 0; x < w; ++x) {
            const uint32_t s = f[x];
            if (!(s & SigBit(j))) {
                if (reversible)
                    rowI[x] = 0;
                else
                    rowF[x] = 0.0f;
                continue;
            }
            int64_t mag = m[x];
            int lp = lastType == 0 && !(s & (kVisit << j)) ? lastPlane + 1 : lastPlane;
            if (shift > 0 && mag >= (int64_t(1) << shift)) {
                mag >>= shift;
                lp = lp > shift ? lp - shift : 0;
            }
            const bool neg = (s >> (j + 7)) & 1;
            if (reversible) {
                const int64_t v = mag + ((int64_t(1) << lp) >> 1);
                rowI[x] = int32_t(neg ? -v : v);
            } else {
                const float v = (float(mag) + 0.5f * float(int64_t(1) << lp)) * cb.scale;
                rowF[x] = neg ? -v : v;
            }
        }
    }
}

#undef T1_INLINE
