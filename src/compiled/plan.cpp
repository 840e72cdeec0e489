#include "compiled/plan.h"

#include "core/day_masks.h"
#include "compiled/registry.h"
#include "core/parallel.h"
#include "core/prefetch_ahead.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace tavrik::compiled {

const char* dtype_name(DType t) noexcept {
    switch (t) {
        case DType::Bool: return "bool";
        case DType::Int64: return "int64";
        case DType::Float64: return "float64";
        case DType::UInt64: return "uint64";
    }
    return "?";
}

Scalar Scalar::of_bool(bool v) {
    Scalar s;
    s.dtype = DType::Bool;
    s.bytes[0] = static_cast<std::byte>(v ? 1 : 0);
    return s;
}

Scalar Scalar::of_int(std::int64_t v) {
    Scalar s;
    s.dtype = DType::Int64;
    std::memcpy(s.bytes, &v, sizeof v);
    return s;
}

Scalar Scalar::of_double(double v) {
    Scalar s;
    s.dtype = DType::Float64;
    std::memcpy(s.bytes, &v, sizeof v);
    return s;
}

double Scalar::as_double() const {
    switch (dtype) {
        case DType::Bool: return bytes[0] != std::byte{0} ? 1.0 : 0.0;
        case DType::Int64: {
            std::int64_t v;
            std::memcpy(&v, bytes, sizeof v);
            return static_cast<double>(v);
        }
        case DType::Float64: {
            double v;
            std::memcpy(&v, bytes, sizeof v);
            return v;
        }
        case DType::UInt64: {
            std::uint64_t v;
            std::memcpy(&v, bytes, sizeof v);
            return static_cast<double>(v);
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::uint32_t Plan::add(Step step) {
    steps.push_back(std::move(step));
    return static_cast<std::uint32_t>(steps.size() - 1);
}

std::uint32_t Plan::input(std::uint32_t block, DType dtype, std::string label) {
    Step s;
    s.op = Op::Input;
    s.dtype = dtype;
    s.index = block;
    s.label = std::move(label);
    inputs = std::max<std::size_t>(inputs, block + 1);
    return add(std::move(s));
}

std::uint32_t Plan::constant(Scalar value) {
    Step s;
    s.op = Op::Const;
    s.dtype = value.dtype;
    s.scalar = true;
    s.index = static_cast<std::uint32_t>(constants.size());
    constants.push_back(value);
    return add(std::move(s));
}

std::string Plan::describe() const {
    static constexpr const char* kOps[] = {"input", "const",      "loop",     "cast",
                                           "where", "slice_from", "slice_to", "kernel"};
    std::ostringstream out;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        out << k << ' ' << kOps[static_cast<int>(s.op)];
        if (!s.label.empty()) out << ' ' << s.label;
        if (s.op == Op::Const) out << ' ' << constants[s.index].as_double();
        if (s.op == Op::SliceFrom || s.op == Op::SliceTo) out << ' ' << s.bound;
        out << " -> " << (s.scalar ? "scalar " : "") << dtype_name(s.dtype);
        if (!s.args.empty()) {
            out << " (";
            for (std::size_t i = 0; i < s.args.size(); ++i) out << (i ? ", " : "") << s.args[i];
            out << ')';
        }
        out << '\n';
    }
    return out.str();
}

unsigned default_threads() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

namespace {

using tavrik::core::traded_mask;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The valid-day words of instrument j's column of the volume block, when the run has them
// (nullptr when it has none, or no column for the instrument).
const std::uint64_t* valid_words_of(const Run& run, std::size_t j) {
    if (run.valid_bits == nullptr) return nullptr;
    const std::int64_t col = run.volume.col_stride == 0 ? 0 : run.volume.columns[j];
    if (col < 0) return nullptr;
    return run.valid_bits + static_cast<std::size_t>(col) * run.valid_words;
}

// The floating-point flags that numpy reports (not inexact).
constexpr int kTestedFlags = FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID;

unsigned fpe_flags() {
    const int raised = std::fetestexcept(kTestedFlags);
    unsigned f = 0;
    if (raised & FE_DIVBYZERO) f |= kDivideByZero;
    if (raised & FE_OVERFLOW) f |= kOverflow;
    if (raised & FE_UNDERFLOW) f |= kUnderflow;
    if (raised & FE_INVALID) f |= kInvalid;
    return f;
}

// Copies one item of isz bytes (1 or 8); a typed move compiles to one load and store.
inline void copy_item(std::byte* dst, const std::byte* src, std::size_t isz) {
    if (isz == 8) {
        std::memcpy(dst, src, 8);
    } else {
        *dst = *src;
    }
}

template <class T>
T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

double item_as_double(const std::byte* p, DType t) {
    switch (t) {
        case DType::Bool: return *p != std::byte{0} ? 1.0 : 0.0;
        case DType::Int64: return static_cast<double>(load<std::int64_t>(p));
        case DType::Float64: return load<double>(p);
        case DType::UInt64: return static_cast<double>(load<std::uint64_t>(p));
    }
    return kNaN;
}

bool item_truth(const std::byte* p, DType t) {
    switch (t) {
        case DType::Bool: return *p != std::byte{0};
        case DType::Int64: return load<std::int64_t>(p) != 0;
        case DType::Float64: return load<double>(p) != 0.0;  // NaN is true
        case DType::UInt64: return load<std::uint64_t>(p) != 0;
    }
    return false;
}

// Thrown inside a worker to stop the run: the factor takes the tree walk.
struct Bail {
    std::string reason;
};

// Where one instrument's values of a block are: `stride` bytes apart from `base`, or
// nowhere (base null) when the block has no column for the instrument.
struct Column {
    const std::byte* base = nullptr;
    std::ptrdiff_t stride = 0;
};

// Instruments are evaluated in chunks of this many.  A chunk first copies its columns of
// every row-major table into a small column-major tile, one row at a time: the tables are
// dates x instruments with the instruments adjacent, so a row of a chunk is one or two
// cache lines, where reading instrument by instrument would touch a line per date.
constexpr std::size_t kChunk = 16;

// Threads claim chunks as they finish their previous ones, so they finish up to a chunk's
// time apart, and the threads of a shared host run at uneven speeds.  The last instruments,
// kChunk per thread, therefore go in chunks of kTailChunk: the threads finish closer
// together.
constexpr std::size_t kTailChunk = 4;

// Chunk c holds the instruments [begin(c), end(c)) of the run's order.
class Chunks {
public:
    Chunks(std::size_t instruments, unsigned threads)
        : instruments_(instruments),
          head_(instruments > threads * kChunk ? (instruments - threads * kChunk) / kChunk : 0),
          count_(head_ + (instruments - head_ * kChunk + kTailChunk - 1) / kTailChunk) {}

    std::size_t count() const { return count_; }
    std::size_t begin(std::size_t c) const {
        return c < head_ ? c * kChunk : head_ * kChunk + (c - head_) * kTailChunk;
    }
    std::size_t end(std::size_t c) const {
        return std::min(begin(c) + (c < head_ ? kChunk : kTailChunk), instruments_);
    }

private:
    std::size_t instruments_;
    std::size_t head_;   // chunks of kChunk
    std::size_t count_;  // all chunks
};

// A plan with a kernel step that runs for several instruments at once (SeriesRun::batch)
// evaluates a chunk's instruments in groups, step by step across the group: of kGroup, or
// fewer (down to kMinGroup) when their scratch buffers would pass kGroupBytes.
constexpr std::size_t kGroup = 8;
constexpr std::size_t kMinGroup = 4;
constexpr std::size_t kGroupBytes = 256 * 1024;

// Writes n doubles to dst: src's, or NaN when src is null.  A column of the result matrix
// is written once and read only after the run, so it goes past the caches where the
// processor can (non-temporal stores, which need not read the lines first); column_end()
// orders them before the run's end.
void column_write(double* dst, const double* src, std::size_t n) {
#if defined(__x86_64__)
    auto one = [](double* d, double v) {
        _mm_stream_si64(reinterpret_cast<long long*>(d), std::bit_cast<long long>(v));
    };
    const __m128d nan = _mm_set1_pd(kNaN);
    std::size_t i = 0;
    if (n > 0 && reinterpret_cast<std::uintptr_t>(dst) % 16 != 0) {
        one(dst, src != nullptr ? src[0] : kNaN);
        i = 1;
    }
    for (; i + 2 <= n; i += 2) _mm_stream_pd(dst + i, src != nullptr ? _mm_loadu_pd(src + i) : nan);
    if (i < n) one(dst + i, src != nullptr ? src[i] : kNaN);
#else
    if (src != nullptr) {
        std::memcpy(dst, src, n * sizeof(double));
    } else {
        std::fill(dst, dst + n, kNaN);
    }
#endif
}

void column_end() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

// A run of consecutive valid days [first, end) of an instrument.
struct DayRun {
    std::uint32_t first;
    std::uint32_t end;
};

// Calls f(day, count, i) for the valid days of `runs` from the skip-th one on, a run at a
// time: `count` valid days from `day`, the i-th valid day counted from the skip-th first.
template <class F>
void for_each_run_from(std::span<const DayRun> runs, std::size_t skip, F&& f) {
    std::size_t i = 0;
    for (const DayRun& r : runs) {
        const std::size_t n = r.end - r.first;
        if (skip >= n) {
            skip -= n;
            continue;
        }
        f(r.first + skip, n - skip, i);
        i += n - skip;
        skip = 0;
    }
}

// Per-thread state: tiles, an instrument's slot (scratch per step, valid days) per member
// of a group, flags seen.
class Worker {
public:
    Worker(const Plan& plan, const Run& run)
        : plan_(plan),
          run_(run),
          tiles_(run.inputs.size()),
          fpe_(plan.steps.size(), 0),
          notes_(plan.steps.size(), 0) {
        mask_.resize(run.ndays);
        volume_.resize(run.ndays);
        if (run.row_major) result_tile_.resize(kChunk * run.ndays);
        const bool grouped = std::any_of(plan.steps.begin(), plan.steps.end(), [](const Step& s) {
            return s.op == Op::Kernel && s.kernel->series.batch != nullptr;
        });
        const auto buffers = std::count_if(plan.steps.begin(), plan.steps.end(), [](const Step& s) {
            return s.op != Op::Const && s.op != Op::SliceFrom && s.op != Op::SliceTo;
        });
        const std::size_t slot_bytes =
            static_cast<std::size_t>(std::max<std::ptrdiff_t>(buffers, 1)) *
            std::max<std::size_t>(run.ndays, 1) * 8;
        slots_.resize(grouped ? std::clamp(kGroupBytes / slot_bytes, kMinGroup, kGroup) : 1);
        for (Slot& slot : slots_) {
            slot.runs_room.resize(run.ndays / 2 + 1);
            slot.values.resize(plan.steps.size());
            slot.scratch.resize(plan.steps.size());
        }
        cur_ = &slots_[0];
    }

    // Evaluates the instruments js (at most kChunk) into their result columns; returns how
    // many had more valid days than the shift.
    std::size_t chunk(std::span<const std::uint32_t> js) {
        const auto start = Clock::now();
        if (run_.valid_bits == nullptr) load_tile(run_.volume, js, volume_tile_);
        for (std::size_t b = 0; b < run_.inputs.size(); ++b) {
            load_tile(run_.inputs[b], js, tiles_[b]);
        }
        std::size_t evaluated = 0;
        std::size_t members = 0;  // slots of the group filled
        for (std::size_t t = 0; t < js.size(); ++t) {
            Slot& slot = slots_[members];
            slot.t = t;
            slot.j = js[t];
            slot.out = run_.row_major ? result_tile_.data() + t * run_.ndays
                                      : run_.result + js[t] * run_.ndays;
            cur_ = &slot;
            valid_runs(t, js[t]);
            if (slot.nvalid <= run_.shift) {
                write(slot.out, nullptr, run_.ndays);
                continue;
            }
            ++evaluated;
            if (++members == slots_.size()) {
                queue_inputs(js, t + 1);
                group(members);
                members = 0;
            }
        }
        queue_inputs(js, js.size());  // none: the columns may be gone after the run
        if (members > 0) group(members);
        if (run_.row_major) {
            store_rows(js);
        } else {
            column_end();
        }
        data_ += Clock::now() - start;
        return evaluated;
    }

    const std::vector<unsigned>& fpe() const { return fpe_; }
    const std::vector<unsigned>& notes() const { return notes_; }
    // Time in the steps, and in everything else of the chunks (tiles, masks, placement).
    double step_seconds() const { return std::chrono::duration<double>(steps_).count(); }
    double data_seconds() const { return std::chrono::duration<double>(data_ - steps_).count(); }

private:
    // Items between the columns of a tile: a whole, odd number of cache lines, so that the
    // columns being filled side by side fall into different cache sets (a power-of-two
    // distance would make them evict one another).
    static std::size_t tile_stride(const Block& b) {
        const std::size_t isz = item_size(b.dtype);
        std::size_t lines = (b.rows * isz + 63) / 64;
        if (lines % 2 == 0) ++lines;
        return lines * 64 / isz;
    }

    static bool tiled(const Block& b) {
        return b.col_stride != 0 && b.row_stride != static_cast<std::ptrdiff_t>(item_size(b.dtype));
    }

    void load_tile(const Block& b, std::span<const std::uint32_t> js,
                   std::vector<std::byte>& tile) {
        if (!tiled(b)) {
            return;
        }
        const std::size_t isz = item_size(b.dtype);
        const std::size_t stride = tile_stride(b);
        tile.resize(kChunk * stride * isz);
        std::int64_t cols[kChunk] = {};  // a chunk holds at least one instrument
        for (std::size_t t = 0; t < js.size(); ++t) cols[t] = b.columns[js[t]];
        const std::size_t m = js.size();
        // the common case: the chunk's columns are adjacent in the table
        bool adjacent = b.col_stride == static_cast<std::ptrdiff_t>(isz) && cols[0] >= 0;
        for (std::size_t t = 1; t < m && adjacent; ++t)
            adjacent = cols[t] == cols[0] + static_cast<std::int64_t>(t);
        auto copy = [&](auto item) {
            using T = decltype(item);
            T* out = reinterpret_cast<T*>(tile.data());
            constexpr std::size_t kAhead = 16;  // rows prefetched ahead: each row is another page
            if (adjacent) {
                const std::byte* first = b.base + cols[0] * b.col_stride;
                for (std::size_t r = 0; r < b.rows; ++r) {
                    const T* row = reinterpret_cast<const T*>(
                        first + static_cast<std::ptrdiff_t>(r) * b.row_stride);
                    if (r + kAhead < b.rows) {
                        const std::byte* ahead =
                            first + static_cast<std::ptrdiff_t>(r + kAhead) * b.row_stride;
                        for (std::size_t q = 0; q < m * sizeof(T); q += 64)
                            __builtin_prefetch(ahead + q);
                    }
                    for (std::size_t t = 0; t < m; ++t) {
                        out[t * stride + r] = row[t];
                    }
                }
                return;
            }
            for (std::size_t r = 0; r < b.rows; ++r) {
                const std::byte* row = b.base + static_cast<std::ptrdiff_t>(r) * b.row_stride;
                for (std::size_t t = 0; t < m; ++t) {
                    if (cols[t] >= 0) {
                        std::memcpy(out + t * stride + r, row + cols[t] * b.col_stride, sizeof(T));
                    }
                }
            }
        };
        if (isz == 8) {
            copy(std::uint64_t{});
        } else {
            copy(std::uint8_t{});
        }
    }

    // Queues the input columns read in place of the chunk's t-th instrument (none past the
    // chunk's end) to be fetched while the coming steps compute (core/prefetch_ahead.h).
    void queue_inputs(std::span<const std::uint32_t> js, std::size_t t) const {
        core::prefetch_ahead::Queue& ahead = core::prefetch_ahead::queue();
        ahead.clear();
        if (t >= js.size()) return;
        for (std::size_t b = 0; b < run_.inputs.size(); ++b) {
            const Block& block = run_.inputs[b];
            const std::size_t isz = item_size(block.dtype);
            const Column c = column(block, tiles_[b], t, js[t]);
            if (c.base != nullptr && block.col_stride != 0 && !tiled(block) &&
                c.stride == static_cast<std::ptrdiff_t>(isz)) {
                ahead.add(c.base, block.rows * isz);
            }
        }
    }

    // Writes n doubles of an instrument's column (src's, or NaN when src is null): past the
    // caches into the result matrix, plainly into the row-major result's tile.
    void write(double* dst, const double* src, std::size_t n) const {
        if (!run_.row_major) {
            column_write(dst, src, n);
        } else if (src != nullptr) {
            std::memcpy(dst, src, n * sizeof(double));
        } else {
            std::fill(dst, dst + n, kNaN);
        }
    }

    // Instrument j's column of a block (t: its place in the chunk).
    static Column column(const Block& b, const std::vector<std::byte>& tile, std::size_t t,
                         std::size_t j) {
        if (b.col_stride == 0) {
            return Column{b.base, b.row_stride};
        }
        const std::int64_t col = b.columns[j];
        if (col < 0) {
            return Column{};
        }
        if (tiled(b)) {
            const std::size_t isz = item_size(b.dtype);
            return Column{tile.data() + t * tile_stride(b) * isz, static_cast<std::ptrdiff_t>(isz)};
        }
        return Column{b.base + col * b.col_stride, b.row_stride};
    }

    // Copies the chunk's columns (result_tile_) into the row-major result, a date at a
    // time: the chunk's instruments are usually adjacent columns, so a row is one run.
    void store_rows(std::span<const std::uint32_t> js) {
        const std::size_t n = run_.instruments;
        const std::size_t m = js.size();
        for (std::size_t r = 0; r < run_.ndays; ++r) {
            double* row = run_.result + r * n;
            for (std::size_t t = 0; t < m; ++t) row[js[t]] = result_tile_[t * run_.ndays + r];
        }
    }

    // Runs the steps for the first `members` slots, step by step (a kernel with a batch
    // entry once for all of them), and writes their columns.
    void group(std::size_t members) {
        const auto start = run_.timed ? Clock::now() : Clock::time_point{};
        for (std::size_t k = 0; k < plan_.steps.size(); ++k) {
            const Step& s = plan_.steps[k];
            if (members > 1 && s.op == Op::Kernel && s.kernel->series.batch != nullptr) {
                kernel_group(k, s, members);
                continue;
            }
            for (std::size_t g = 0; g < members; ++g) {
                cur_ = &slots_[g];
                cur_->values[k] = step(k, cur_->t, cur_->j);
            }
        }
        if (run_.timed) steps_ += Clock::now() - start;
        for (std::size_t g = 0; g < members; ++g) {
            cur_ = &slots_[g];
            place(cur_->values.back(), cur_->out);
        }
    }

    // The valid days of the instrument, where its volume is above 0 (found with the
    // engine's own mask kernel), as runs of consecutive days.
    void valid_runs(std::size_t t, std::size_t j) {
        DayRun* runs = cur_->runs_room.data();
        std::size_t count = 0;   // runs
        std::size_t nvalid = 0;  // days
        // adds the days [first, end) after those added so far
        auto add = [&](std::uint32_t first, std::uint32_t end) {
            nvalid += end - first;
            if (count > 0 && runs[count - 1].end == first) {
                runs[count - 1].end = end;
            } else {
                runs[count++] = {first, end};
            }
        };
        cur_->runs = {};
        cur_->nvalid = 0;
        const Block& v = run_.volume;
        if (run_.valid_bits != nullptr) {
            const std::uint64_t* w = valid_words_of(run_, j);
            if (w == nullptr) return;
            for (std::size_t k = 0; k < run_.valid_words; ++k) {
                const auto base = static_cast<std::uint32_t>(k * 64);
                for (std::uint64_t x = w[k]; x != 0;) {
                    const int from = std::countr_zero(x);
                    const int ones = std::countr_one(x >> from);
                    add(base + from, base + from + ones);
                    x = from + ones == 64 ? 0 : x & (~std::uint64_t{0} << (from + ones));
                }
            }
        } else {
            const Column c = column(v, volume_tile_, t, j);
            if (c.base == nullptr) {
                return;
            }
            std::span<const double> values;
            if (v.dtype == DType::Float64 && c.stride == sizeof(double)) {
                values = {reinterpret_cast<const double*>(c.base), v.rows};
            } else {
                for (std::size_t r = 0; r < v.rows; ++r) {
                    volume_[r] =
                        item_as_double(c.base + static_cast<std::ptrdiff_t>(r) * c.stride, v.dtype);
                }
                values = {volume_.data(), v.rows};
            }
            traded_mask(values, {mask_.data(), v.rows});
            for (std::size_t r = 0; r < v.rows;) {
                if (!mask_[r]) {
                    ++r;
                    continue;
                }
                const std::size_t first = r;
                while (r < v.rows && mask_[r]) ++r;
                add(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(r));
            }
        }
        cur_->runs = {runs, count};
        cur_->nvalid = nvalid;
    }

    // The first of the last len valid days when they are consecutive, else -1.
    std::int64_t consecutive_tail(std::size_t len) const {
        if (len == 0 || cur_->runs.empty()) return -1;
        const DayRun& last = cur_->runs.back();
        if (len > last.end - last.first) return -1;
        return static_cast<std::int64_t>(last.end - len);
    }

    std::byte* buffer(std::size_t k) {
        auto& b = cur_->scratch[k];
        if (b.empty()) {
            b.resize(std::max<std::size_t>(run_.ndays, 1) * 8);
        }
        return b.data();
    }

    Value step(std::size_t k, std::size_t t, std::size_t j) {
        const Step& s = plan_.steps[k];
        switch (s.op) {
            case Op::Input: return input(k, s, t, j);
            case Op::Const: {
                const Scalar& c = plan_.constants[s.index];
                return Value{c.bytes, 1, c.dtype, true};
            }
            case Op::Loop: return loop(k, s);
            case Op::Cast: return cast(k, s);
            case Op::Where: return where(k, s);
            case Op::SliceFrom: {
                Value v = cur_->values[s.args[0]];
                if (v.scalar) return v;
                const auto n = static_cast<std::int64_t>(v.len);
                const std::int64_t start =
                    s.bound >= 0 ? std::min(s.bound, n) : std::max<std::int64_t>(n + s.bound, 0);
                v.data += start * static_cast<std::int64_t>(item_size(v.dtype));
                v.len = static_cast<std::size_t>(n - start);
                return v;
            }
            case Op::SliceTo: {
                Value v = cur_->values[s.args[0]];
                const auto n = static_cast<std::int64_t>(v.len);
                const std::int64_t stop =
                    s.bound >= 0 ? std::min(s.bound, n) : std::max<std::int64_t>(n + s.bound, 0);
                v.len = static_cast<std::size_t>(stop);
                return v;
            }
            case Op::Kernel: return kernel(k, s);
        }
        throw Bail{"unknown step"};
    }

    // The node's values on the valid days, without its first `drop` values.
    Value input(std::size_t k, const Step& s, std::size_t t, std::size_t j) {
        const Block& b = run_.inputs[s.index];
        const std::size_t nvalid = cur_->nvalid;
        const std::size_t len = b.drop < nvalid ? nvalid - b.drop : 0;
        const std::size_t isz = item_size(b.dtype);
        const Column c = column(b, tiles_[s.index], t, j);
        if (c.base == nullptr) {  // no column for this instrument: NaN on its valid days
            double* out = reinterpret_cast<double*>(buffer(k));
            std::fill(out, out + len, kNaN);
            return Value{buffer(k), len, DType::Float64, false};
        }
        if (len == 0) {
            return Value{buffer(k), 0, b.dtype, false};
        }
        const std::int64_t first = consecutive_tail(len);
        if (c.stride == static_cast<std::ptrdiff_t>(isz) && first >= 0) {
            // consecutive trading days in a contiguous column: read in place
            return Value{c.base + first * c.stride, len, b.dtype, false};
        }
        std::byte* out = buffer(k);
        for_each_run_from(cur_->runs, b.drop, [&](std::size_t day, std::size_t n, std::size_t i) {
            const std::byte* from = c.base + static_cast<std::ptrdiff_t>(day) * c.stride;
            if (c.stride == static_cast<std::ptrdiff_t>(isz)) {
                std::memcpy(out + i * isz, from, n * isz);
            } else if (isz == 8) {
                for (std::size_t q = 0; q < n; ++q) {
                    std::memcpy(out + (i + q) * 8, from + static_cast<std::ptrdiff_t>(q) * c.stride,
                                8);
                }
            } else {
                for (std::size_t q = 0; q < n; ++q) {
                    out[i + q] = from[static_cast<std::ptrdiff_t>(q) * c.stride];
                }
            }
        });
        return Value{out, len, b.dtype, false};
    }

    // Length of the series among args (all equal), or Bail.
    std::size_t common_length(const Step& s) const {
        bool any = false;
        std::size_t n = 0;
        for (std::uint32_t a : s.args) {
            const Value& v = cur_->values[a];
            if (v.scalar) continue;
            if (any && v.len != n) {
                throw Bail{s.label + ": series of different lengths"};
            }
            any = true;
            n = v.len;
        }
        if (!any) {
            throw Bail{s.label + ": no series operand"};
        }
        return n;
    }

    Value loop(std::size_t k, const Step& s) {
        const std::size_t n = common_length(s);
        std::byte* out = buffer(k);
        if (n == 0) {
            return Value{out, 0, s.dtype, false};
        }
        char* data[4];
        std::ptrdiff_t strides[4];
        const std::size_t nin = s.args.size();
        for (std::size_t i = 0; i < nin; ++i) {
            const Value& v = cur_->values[s.args[i]];
            data[i] = const_cast<char*>(reinterpret_cast<const char*>(v.data));
            strides[i] = v.scalar ? 0 : static_cast<std::ptrdiff_t>(item_size(v.dtype));
        }
        data[nin] = reinterpret_cast<char*>(out);
        strides[nin] = static_cast<std::ptrdiff_t>(item_size(s.dtype));
        const Loop& l = plan_.loops[s.index];
        const std::ptrdiff_t dims[1] = {static_cast<std::ptrdiff_t>(n)};
        // flags are cleared only when one is up: testing them is far cheaper than clearing
        if (l.check_fpe && std::fetestexcept(kTestedFlags) != 0) {
            std::feclearexcept(kTestedFlags);
        }
        if (l.fn(l.context, data, dims, strides, l.auxdata) != 0) {
            throw Bail{s.label + ": the element-wise loop failed"};
        }
        if (l.check_fpe) {
            fpe_[k] |= fpe_flags();
        }
        return Value{out, n, s.dtype, false};
    }

    Value cast(std::size_t k, const Step& s) {
        const Value& v = cur_->values[s.args[0]];
        std::byte* out = buffer(k);
        const std::size_t n = v.len;
        if (s.dtype == DType::Float64) {
            double* o = reinterpret_cast<double*>(out);
            for (std::size_t i = 0; i < n; ++i) {
                o[i] = item_as_double(v.data + i * item_size(v.dtype), v.dtype);
            }
        } else if (s.dtype == DType::Int64 && v.dtype == DType::Bool) {
            std::int64_t* o = reinterpret_cast<std::int64_t*>(out);
            for (std::size_t i = 0; i < n; ++i) {
                o[i] = v.data[i] != std::byte{0} ? 1 : 0;
            }
        } else {
            throw Bail{"unsupported cast"};
        }
        return Value{out, n, s.dtype, false};
    }

    Value where(std::size_t k, const Step& s) {
        const std::size_t n = common_length(s);
        const Value& c = cur_->values[s.args[0]];
        const Value& x = cur_->values[s.args[1]];
        const Value& y = cur_->values[s.args[2]];
        const std::size_t isz = item_size(s.dtype);
        const std::size_t cs = c.scalar ? 0 : item_size(c.dtype);
        const std::size_t xs = x.scalar ? 0 : isz;
        const std::size_t ys = y.scalar ? 0 : isz;
        std::byte* out = buffer(k);
        for (std::size_t i = 0; i < n; ++i) {
            const std::byte* src =
                item_truth(c.data + i * cs, c.dtype) ? x.data + i * xs : y.data + i * ys;
            std::memcpy(out + i * isz, src, isz);
        }
        return Value{out, n, s.dtype, false};
    }

    // The current slot's arguments of kernel step k (into args) and its value, which the
    // kernel is still to write when `run` comes back true (else it is an argument).
    Value kernel_value(std::size_t k, const Step& s, Value (&args)[4], bool& run) {
        for (std::size_t i = 0; i < s.args.size(); ++i) {
            args[i] = cur_->values[s.args[i]];
        }
        const Verdict v = s.kernel->series.shape({args, s.args.size()});
        if (v.refusal != Verdict::None) {
            throw Bail{std::string(s.kernel->name) + ": " +
                       (v.message.empty() ? "arguments outside the native road" : v.message)};
        }
        run = v.same < 0;
        if (!run) return args[v.same];
        if (v.len > std::max<std::size_t>(run_.ndays, 1)) {
            throw Bail{std::string(s.kernel->name) + ": a result longer than the run"};
        }
        return Value{buffer(k), v.len, s.dtype, false};
    }

    Value kernel(std::size_t k, const Step& s) {
        Value args[4];
        bool run = false;
        const Value value = kernel_value(k, s, args, run);
        if (run) {
            unsigned notes = 0;
            s.kernel->series.run({args, s.args.size()}, const_cast<std::byte*>(value.data), notes);
            notes_[k] |= notes;
        }
        return value;
    }

    // Kernel step k for the first `members` slots, those it runs for in one batch call.
    void kernel_group(std::size_t k, const Step& s, std::size_t members) {
        Value args[kGroup][4];
        std::span<const Value> batch_args[kGroup];
        std::byte* batch_out[kGroup];
        std::size_t count = 0;
        for (std::size_t g = 0; g < members; ++g) {
            cur_ = &slots_[g];
            bool run = false;
            cur_->values[k] = kernel_value(k, s, args[g], run);
            if (run) {
                batch_args[count] = {args[g], s.args.size()};
                batch_out[count++] = const_cast<std::byte*>(cur_->values[k].data);
            }
        }
        unsigned notes = 0;
        if (count > 0) s.kernel->series.batch({batch_args, count}, {batch_out, count}, notes);
        notes_[k] |= notes;
    }

    // Writes the instrument's column: a scalar fills it, a series goes onto the last valid
    // days and NaN everywhere else.
    void place(const Value& r, double* column) {
        if (r.scalar) {
            std::fill(column, column + run_.ndays, item_as_double(r.data, r.dtype));
            return;
        }
        const std::size_t nvalid = cur_->nvalid;
        if (r.len > nvalid) {
            throw Bail{"result longer than the valid days"};
        }
        const std::size_t isz = item_size(r.dtype);
        std::size_t next = 0;  // column[next, ...) not yet written
        for_each_run_from(cur_->runs, nvalid - r.len,
                          [&](std::size_t day, std::size_t n, std::size_t i) {
                              write(column + next, nullptr, day - next);  // the days before the run
                              const std::byte* values = r.data + i * isz;
                              if (r.dtype == DType::Float64) {
                                  write(column + day, reinterpret_cast<const double*>(values), n);
                              } else {
                                  for (std::size_t q = 0; q < n; ++q) {
                                      column[day + q] = item_as_double(values + q * isz, r.dtype);
                                  }
                              }
                              next = day + n;
                          });
        write(column + next, nullptr, run_.ndays - next);
    }

    using Clock = std::chrono::steady_clock;

    const Plan& plan_;
    const Run& run_;
    Clock::duration steps_{}, data_{};
    // An instrument being evaluated.
    struct Slot {
        std::size_t t = 0;      // its place in the chunk
        std::size_t j = 0;      // its column
        double* out = nullptr;  // its result column (in result_tile_ for a row-major result)
        std::vector<DayRun> runs_room;                // room for runs
        std::span<const DayRun> runs;                 // its valid days
        std::size_t nvalid = 0;                       // their number
        std::vector<Value> values;                    // per step
        std::vector<std::vector<std::byte>> scratch;  // per step
    };

    std::vector<std::byte> volume_tile_;
    std::vector<std::vector<std::byte>> tiles_;
    std::vector<Slot> slots_;  // a group's instruments (one slot without batch steps)
    Slot* cur_ = nullptr;      // the instrument the steps run for
    std::vector<unsigned> fpe_;
    std::vector<unsigned> notes_;
    std::vector<std::uint8_t> mask_;
    std::vector<double> volume_;
    std::vector<double> result_tile_;  // a chunk's result columns, for a row-major result
};

}  // namespace

std::size_t valid_days(const Run& run, std::size_t j) {
    const Block& volume = run.volume;
    const std::int64_t col = volume.col_stride == 0 ? 0 : volume.columns[j];
    if (col < 0) {
        return 0;
    }
    if (run.valid_bits != nullptr) {
        const std::uint64_t* w = valid_words_of(run, j);
        std::size_t n = 0;
        for (std::size_t k = 0; k < run.valid_words; ++k) n += std::popcount(w[k]);
        return n;
    }
    const std::byte* base = volume.base + col * volume.col_stride;
    std::size_t n = 0;
    for (std::size_t r = 0; r < volume.rows; ++r) {
        n += item_as_double(base + static_cast<std::ptrdiff_t>(r) * volume.row_stride,
                            volume.dtype) > 0.0;
    }
    return n;
}

namespace {

// The run's instruments in the order of their columns of the volume table, stably (those
// of one column, and those without one (-1) first, in the run's order).  The columns mostly
// follow the instruments asked for, or would but for instruments without one (a market's
// list of instruments holds some that did not trade in the run's dates): a permutation of
// a range not much longer than the instruments, placed by counting, in a fraction of a
// comparison sort's time on the calling thread before the others start.
std::vector<std::uint32_t> column_order(const Run& run) {
    const std::size_t n = run.instruments;
    std::vector<std::uint32_t> order(n);
    for (std::size_t j = 0; j < n; ++j) order[j] = static_cast<std::uint32_t>(j);
    if (run.volume.col_stride == 0 || n == 0) return order;
    const std::span<const std::int64_t> cols = run.volume.columns.first(n);
    if (std::is_sorted(cols.begin(), cols.end())) return order;
    const auto [lo, hi] = std::minmax_element(cols.begin(), cols.end());
    const auto range = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
    if (range >= 4 * static_cast<std::uint64_t>(n)) {
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return cols[a] < cols[b]; });
        return order;
    }
    std::vector<std::uint32_t> next(range + 2, 0);  // where each column's instruments go
    for (const std::int64_t c : cols) ++next[static_cast<std::size_t>(c - *lo) + 1];
    for (std::size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
    for (std::size_t j = 0; j < n; ++j) {
        order[next[static_cast<std::size_t>(cols[j] - *lo)]++] = static_cast<std::uint32_t>(j);
    }
    return order;
}

}  // namespace

Report execute(const Plan& plan, const Run& run) {
    Report report;
    report.fpe.assign(plan.steps.size(), 0);
    report.notes.assign(plan.steps.size(), 0);
    if (plan.steps.empty() || run.instruments == 0) {
        return report;
    }
    // Chunks follow the tables' column order, so a chunk's columns are adjacent.
    const std::vector<std::uint32_t> order = column_order(run);
    const unsigned wanted = run.threads == 0 ? default_threads() : run.threads;
    const Chunks chunks(run.instruments, wanted);
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(wanted, chunks.count()));

    std::atomic<std::size_t> evaluated{0};
    std::mutex merge;
    const std::thread::id caller = std::this_thread::get_id();
    auto thread_main = [&](auto& claim) {
        if (run.alongside && std::this_thread::get_id() == caller) run.alongside();
        Worker w(plan, run);
        std::size_t c;
        while (claim(c)) {
            const std::size_t begin = chunks.begin(c);
            evaluated += w.chunk({order.data() + begin, chunks.end(c) - begin});
        }
        std::lock_guard<std::mutex> lock(merge);
        report.step_seconds += w.step_seconds();
        report.data_seconds += w.data_seconds();
        for (std::size_t k = 0; k < plan.steps.size(); ++k) {
            report.fpe[k] |= w.fpe()[k];
            report.notes[k] |= w.notes()[k];
        }
    };
    try {
        report.threads = tavrik::core::parallel_for(chunks.count(), threads, thread_main);
    } catch (const Bail& b) {
        report.bailed = true;
        report.reason = b.reason;
    } catch (const std::exception& e) {
        report.bailed = true;
        report.reason = e.what();
    }
    report.evaluated = evaluated;
    return report;
}

}  // namespace tavrik::compiled
