#include "engine/BatchSchedule.h"

#include "engine/Assert.h"
#include "engine/Constraint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Velor {

namespace {

// A batch with fewer records is not worth a stage of its own: the leader
// runs it together with its small neighbours.
constexpr int kMinParallelRecords = 256;
// Records per block of a parallel batch, at least: a block costs the team
// a claim, a call and its bounds (tens of nanoseconds), which a block of a
// few microseconds of records hides; a member's share of a batch of a
// small cloth is then one block. A bending record costs about three
// distance records (the unit of the team's measurements).
constexpr int kRecordGrain = 256;
constexpr double kBendingCost = 3.0;

// A range of distance records and one of bending records, shared out
// together: part [begin, end) of their total takes the same share of each,
// so that every part costs about as much per record.
struct RecordRanges {
    int distanceBegin;
    int distanceEnd;
    int bendingBegin;
    int bendingEnd;

    long long distances() const { return distanceEnd - distanceBegin; }
    long long bendings() const { return bendingEnd - bendingBegin; }
    int total() const { return static_cast<int>(distances() + bendings()); }
    // The cost of a record on average, in distance records.
    double weight() const {
        const double records = static_cast<double>(total());
        return records > 0.0
                   ? (static_cast<double>(distances()) + kBendingCost * static_cast<double>(bendings())) / records
                   : 1.0;
    }
    // Calls f(distanceBegin, distanceEnd, bendingBegin, bendingEnd) for the part.
    template <class F>
    void part(int begin, int end, F&& f) const {
        const long long all = total();
        f(distanceBegin + static_cast<int>(distances() * begin / all),
          distanceBegin + static_cast<int>(distances() * end / all),
          bendingBegin + static_cast<int>(bendings() * begin / all),
          bendingBegin + static_cast<int>(bendings() * end / all));
    }
};

// The kind of a constraint of the general list: one of the four the
// schedule projects, since the solver's builders make no other.
ConstraintKind scheduledKindOf(const Constraint& c) {
    const ConstraintKind kind = constraintKindOf(c);
    VELOR_ASSERT(kind == ConstraintKind::Distance || kind == ConstraintKind::Stitch ||
                     kind == ConstraintKind::Bending || kind == ConstraintKind::Volume,
                 "the general list holds distance, stitch, bending and volume constraints alone");
    return kind;
}

} // namespace

struct BatchSchedule::Summary {
    ConstraintKind kind;
    int particles[4];
    double value; // rest length or rest angle
    double compliance;
};

void BatchSchedule::clear() {
    m_distances.clear();
    m_distanceOwners.clear();
    m_distanceRuns.clear();
    m_bendings.clear();
    m_bendingOwners.clear();
    m_bendingRuns.clear();
    m_serial.clear();
    m_batches.clear();
    m_segments.clear();
    m_parallelWidth = 0;
    m_particleCount = 0;
}

void BatchSchedule::buildSerial(const std::vector<std::unique_ptr<Constraint>>& constraints) {
    clear();
    Batch batch{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const auto& c : constraints) m_serial.push_back(SerialMember{c.get(), scheduledKindOf(*c)});
    batch.serialEnd = static_cast<int>(m_serial.size());
    m_batches.push_back(batch);
    m_segments.push_back(Segment{0, 1, false});
}

std::vector<BatchSchedule::Summary> BatchSchedule::summarise(
    const std::vector<std::unique_ptr<Constraint>>& constraints) {
    // One look at every constraint, in list order (the order they lie in
    // memory), so that the batches' records, which visit the list out of
    // order, are appended from compact summaries instead.
    std::vector<Summary> summaries(constraints.size());
    for (std::size_t k = 0; k < constraints.size(); ++k) {
        const Constraint& c = *constraints[k];
        Summary& s = summaries[k];
        s = Summary{scheduledKindOf(c), {0, 0, 0, 0}, 0.0, 0.0};
        switch (s.kind) {
        case ConstraintKind::Distance: {
            const auto& d = static_cast<const DistanceConstraint&>(c);
            s = Summary{s.kind, {d.getA(), d.getB(), 0, 0}, d.getRestLength(), d.getCompliance()};
            break;
        }
        case ConstraintKind::Stitch: {
            const auto& t = static_cast<const StitchConstraint&>(c);
            s = Summary{s.kind, {t.getA(), t.getB(), 0, 0}, 0.0, t.getCompliance()};
            break;
        }
        case ConstraintKind::Bending: {
            const auto& g = static_cast<const BendingConstraint&>(c);
            s = Summary{s.kind, {g.getA(), g.getB(), g.getC(), g.getD()}, g.getRestAngle(), g.getCompliance()};
            break;
        }
        default:
            break;
        }
    }
    return summaries;
}

bool BatchSchedule::sharesParticle(const std::vector<std::unique_ptr<Constraint>>& constraints,
                                   const std::vector<int>& members, int batch, std::vector<int>& listedBy,
                                   std::vector<int>& listedInBatch) {
    // listedBy[p]: the member of this batch that last listed particle p.
    const int particleCount = static_cast<int>(listedBy.size());
    bool shared = false;
    for (int k : members) {
        forEachListedParticle(*constraints[k], [&](int p) {
            if (p < 0 || p >= particleCount) return;
            if (listedInBatch[p] == batch && listedBy[p] != k) shared = true;
            listedInBatch[p] = batch;
            listedBy[p] = k;
        });
    }
    return shared;
}

template <class Record>
void BatchSchedule::arrangeByCompliance(std::vector<Record>& records, std::vector<Constraint*>& owners,
                                        const std::vector<double>& compliances, int begin, int end,
                                        std::vector<Run>& runs) {
    std::vector<std::uint64_t> keys; // the bits: equal values group, NaN included
    std::vector<int> groupOf(static_cast<std::size_t>(end - begin));
    std::vector<int> sizes;
    for (int i = begin; i < end; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &compliances[i - begin], sizeof bits);
        const auto found = std::find(keys.begin(), keys.end(), bits);
        const int g = static_cast<int>(found - keys.begin());
        if (found == keys.end()) {
            keys.push_back(bits);
            sizes.push_back(0);
        }
        groupOf[i - begin] = g;
        ++sizes[g];
    }
    if (keys.size() > 1) {
        std::vector<int> next(keys.size(), begin);
        for (std::size_t g = 1; g < keys.size(); ++g) next[g] = next[g - 1] + sizes[g - 1];
        const std::vector<Record> recordsIn(records.begin() + begin, records.begin() + end);
        const std::vector<Constraint*> ownersIn(owners.begin() + begin, owners.begin() + end);
        for (int i = 0; i < end - begin; ++i) {
            const int to = next[groupOf[i]]++;
            records[to] = recordsIn[i];
            owners[to] = ownersIn[i];
        }
    }
    int runEnd = begin;
    for (std::size_t g = 0; g < keys.size(); ++g) {
        runEnd += sizes[g];
        double compliance;
        std::memcpy(&compliance, &keys[g], sizeof compliance);
        runs.push_back(Run{runEnd, compliance, 0.0});
    }
}

void BatchSchedule::appendBatch(const std::vector<std::unique_ptr<Constraint>>& constraints,
                                const std::vector<Summary>& summaries, const std::vector<int>& members,
                                bool shared) {
    Batch batch;
    std::vector<double> distanceCompliances;
    std::vector<double> bendingCompliances;
    std::vector<int> volumes;
    batch.distanceBegin = static_cast<int>(m_distances.size());
    batch.bendingBegin = static_cast<int>(m_bendings.size());
    batch.serialBegin = static_cast<int>(m_serial.size());
    for (int k : members) {
        Constraint* c = constraints[k].get();
        const Summary& s = summaries[k];
        if (s.kind == ConstraintKind::Volume) {
            volumes.push_back(k);
        } else if (shared) {
            m_serial.push_back(SerialMember{c, s.kind});
        } else if (s.kind == ConstraintKind::Bending) {
            m_bendings.push_back(
                BendingRecord{s.particles[0], s.particles[1], s.particles[2], s.particles[3], s.value, 0.0});
            bendingCompliances.push_back(s.compliance);
            m_bendingOwners.push_back(c);
        } else {
            m_distances.push_back(DistanceRecord{s.particles[0], s.particles[1], s.value, 0.0});
            distanceCompliances.push_back(s.compliance);
            m_distanceOwners.push_back(c);
        }
    }
    // Volume constraints after the others, in list order (batches are sorted).
    std::sort(volumes.begin(), volumes.end());
    for (int k : volumes) m_serial.push_back(SerialMember{constraints[k].get(), ConstraintKind::Volume});
    batch.distanceEnd = static_cast<int>(m_distances.size());
    batch.bendingEnd = static_cast<int>(m_bendings.size());
    batch.serialEnd = static_cast<int>(m_serial.size());

    // Members of a batch share no particle, so the order of its records does
    // not matter: grouped by compliance, each group keeps the batch's order
    // (for the cloth builders, the particles' order).
    batch.distanceRunBegin = static_cast<int>(m_distanceRuns.size());
    arrangeByCompliance(m_distances, m_distanceOwners, distanceCompliances, batch.distanceBegin, batch.distanceEnd,
                        m_distanceRuns);
    batch.distanceRunEnd = static_cast<int>(m_distanceRuns.size());
    batch.bendingRunBegin = static_cast<int>(m_bendingRuns.size());
    arrangeByCompliance(m_bendings, m_bendingOwners, bendingCompliances, batch.bendingBegin, batch.bendingEnd,
                        m_bendingRuns);
    batch.bendingRunEnd = static_cast<int>(m_bendingRuns.size());
    m_batches.push_back(batch);
}

void BatchSchedule::planSegment(int index, long long& parallelRecords, int& parallelBatches) {
    const Batch& batch = m_batches[index];
    const int records = (batch.distanceEnd - batch.distanceBegin) + (batch.bendingEnd - batch.bendingBegin);
    if (records >= kMinParallelRecords) {
        m_segments.push_back(Segment{index, index + 1, true});
        parallelRecords += records;
        ++parallelBatches;
    } else if (!m_segments.empty() && !m_segments.back().parallel) {
        m_segments.back().last = index + 1;
    } else {
        m_segments.push_back(Segment{index, index + 1, false});
    }
}

void BatchSchedule::build(const std::vector<std::unique_ptr<Constraint>>& constraints,
                          const std::vector<std::vector<int>>& batches, int particleCount) {
    clear();
    const std::vector<Summary> summaries = summarise(constraints);
    std::vector<int> listedBy(static_cast<std::size_t>(particleCount), -1);
    std::vector<int> listedInBatch(static_cast<std::size_t>(particleCount), -1);
    long long parallelRecords = 0;
    int parallelBatches = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const int index = static_cast<int>(b);
        const bool shared = sharesParticle(constraints, batches[b], index, listedBy, listedInBatch);
        appendBatch(constraints, summaries, batches[b], shared);
        planSegment(index, parallelRecords, parallelBatches);
    }
    m_parallelWidth = parallelBatches > 0 ? static_cast<int>(parallelRecords / parallelBatches) : 0;
    m_particleCount = particleCount;
    VELOR_ASSERT(recordsKeepApart(), "the records of a batch name particles of the array and share none");
}

bool BatchSchedule::recordsKeepApart() const {
    // listedBy[p]: the record of batch listedInBatch[p] that last listed
    // particle p (the bending records numbered after the distance records).
    const int bendingBase = static_cast<int>(m_distances.size());
    std::vector<int> listedBy(static_cast<std::size_t>(m_particleCount), 0);
    std::vector<int> listedInBatch(static_cast<std::size_t>(m_particleCount), -1);
    bool apart = true;
    const auto list = [&](int p, int record, int batch) {
        if (p < 0 || p >= m_particleCount) {
            apart = false;
            return;
        }
        if (listedInBatch[p] == batch && listedBy[p] != record) apart = false;
        listedInBatch[p] = batch;
        listedBy[p] = record;
    };
    for (std::size_t b = 0; b < m_batches.size(); ++b) {
        const Batch& batch = m_batches[b];
        const int index = static_cast<int>(b);
        for (int k = batch.distanceBegin; k < batch.distanceEnd; ++k) {
            list(m_distances[k].a, k, index);
            list(m_distances[k].b, k, index);
        }
        for (int k = batch.bendingBegin; k < batch.bendingEnd; ++k) {
            const BendingRecord& r = m_bendings[k];
            for (int p : {r.a, r.b, r.c, r.d}) list(p, bendingBase + k, index);
        }
    }
    return apart;
}

template <class F>
void BatchSchedule::forRecords(Team& team, int distanceBegin, int distanceEnd, int bendingBegin, int bendingEnd,
                               F&& f) {
    const RecordRanges ranges{distanceBegin, distanceEnd, bendingBegin, bendingEnd};
    if (ranges.total() == 0) return;
    team.forRange(ranges.total(), kRecordGrain, ranges.weight(),
                  [&](int begin, int end) { ranges.part(begin, end, f); });
}

void BatchSchedule::prepare(double dt) {
    for (Run& run : m_distanceRuns) run.alphaTilde = alphaTildeOf(run.compliance, dt);
    for (Run& run : m_bendingRuns) run.alphaTilde = alphaTildeOf(run.compliance, dt);
}

void BatchSchedule::resetMultipliers(Team& team, bool recordsToo) {
    for (const SerialMember& member : m_serial) member.constraint->resetLambda();
    if (!recordsToo) return;
    forRecords(team, 0, static_cast<int>(m_distances.size()), 0, static_cast<int>(m_bendings.size()),
               [&](int d0, int d1, int b0, int b1) {
                   for (int k = d0; k < d1; ++k) m_distances[k].lambda = 0.0;
                   for (int k = b0; k < b1; ++k) m_bendings[k].lambda = 0.0;
               });
}

void BatchSchedule::loadMultipliers(Team& team) {
    forRecords(team, 0, static_cast<int>(m_distances.size()), 0, static_cast<int>(m_bendings.size()),
               [&](int d0, int d1, int b0, int b1) {
                   for (int k = d0; k < d1; ++k) m_distances[k].lambda = m_distanceOwners[k]->getLambda();
                   for (int k = b0; k < b1; ++k) m_bendings[k].lambda = m_bendingOwners[k]->getLambda();
               });
}

void BatchSchedule::storeMultipliers(Team& team) const {
    // The owners are distance, stitch and bending constraints of exactly
    // those kinds: the base's setLambda is theirs.
    forRecords(team, 0, static_cast<int>(m_distances.size()), 0, static_cast<int>(m_bendings.size()),
               [&](int d0, int d1, int b0, int b1) {
                   for (int k = d0; k < d1; ++k) m_distanceOwners[k]->Constraint::setLambda(m_distances[k].lambda);
                   for (int k = b0; k < b1; ++k) m_bendingOwners[k]->Constraint::setLambda(m_bendings[k].lambda);
               });
}

// kFresh: the multiplier is reset right before its first projection of the
// substep, instead of in a pass of its own over every record.
template <bool kFresh>
void BatchSchedule::runRecords(const CompactParticleAccess& particles, double dt, const Batch& batch,
                               int distanceBegin, int distanceEnd, int bendingBegin, int bendingEnd) {
    DistanceRecord* distances = m_distances.data();
    int k = distanceBegin;
    for (int r = batch.distanceRunBegin; r < batch.distanceRunEnd && k < distanceEnd; ++r) {
        const Run& run = m_distanceRuns[r];
        const double alphaTilde = run.alphaTilde;
        for (const int last = std::min(run.end, distanceEnd); k < last; ++k) {
            DistanceRecord& record = distances[k];
            if (kFresh) record.lambda = 0.0;
            projectPair(particles, record.a, record.b, record.restLength, alphaTilde, record.lambda);
        }
    }
    BendingRecord* bendings = m_bendings.data();
    // A step shorter than this projects no bending (as BendingConstraint::project).
    if (dt < Epsilon::kLength) {
        if (kFresh) {
            for (int b = bendingBegin; b < bendingEnd; ++b) bendings[b].lambda = 0.0;
        }
        return;
    }
    k = bendingBegin;
    for (int r = batch.bendingRunBegin; r < batch.bendingRunEnd && k < bendingEnd; ++r) {
        const Run& run = m_bendingRuns[r];
        const double alphaTilde = run.alphaTilde;
        for (const int last = std::min(run.end, bendingEnd); k < last; ++k) {
            BendingRecord& record = bendings[k];
            if (kFresh) record.lambda = 0.0;
            projectBending(particles, record.a, record.b, record.c, record.d, record.restAngle, alphaTilde,
                           record.lambda);
        }
    }
}

void BatchSchedule::runSerial(const CompactParticleAccess& particles, double dt, const Batch& batch) const {
    for (int k = batch.serialBegin; k < batch.serialEnd; ++k) {
        Constraint* c = m_serial[k].constraint;
        switch (m_serial[k].kind) {
        case ConstraintKind::Distance:
            static_cast<DistanceConstraint*>(c)->project(particles, dt);
            break;
        case ConstraintKind::Stitch:
            static_cast<StitchConstraint*>(c)->project(particles, dt);
            break;
        case ConstraintKind::Bending:
            static_cast<BendingConstraint*>(c)->project(particles, dt);
            break;
        case ConstraintKind::Volume:
            static_cast<VolumeConstraint*>(c)->project(particles, dt);
            break;
        default: // not in the general list (scheduledKindOf)
            break;
        }
    }
}

// One projection pass as a pass of the team: a stage per segment, the
// records of a parallel batch shared by the team, its serial members (and
// the small batches of a serial segment) on the leader after it.
struct BatchSchedule::ProjectionPass {
    BatchSchedule* schedule;
    CompactParticleAccess particles;
    double dt;
    bool fresh;

    const Batch& batchOf(int s) const { return schedule->m_batches[schedule->m_segments[s].first]; }
    RecordRanges rangesOf(int s) const {
        const Batch& b = batchOf(s);
        return RecordRanges{b.distanceBegin, b.distanceEnd, b.bendingBegin, b.bendingEnd};
    }
    int count(int s) const { return schedule->m_segments[s].parallel ? rangesOf(s).total() : 0; }
    bool serial(int s) const { return !schedule->m_segments[s].parallel || batchOf(s).serialEnd > batchOf(s).serialBegin; }
    double weight(int s) const { return rangesOf(s).weight(); }
    void operator()(int begin, int end, int, int s) const {
        const Batch& b = batchOf(s);
        rangesOf(s).part(begin, end, [&](int d0, int d1, int b0, int b1) {
            schedule->runRecords(particles, dt, fresh, b, d0, d1, b0, b1);
        });
    }
    void after(int s) const {
        const Segment& segment = schedule->m_segments[s];
        if (segment.parallel) {
            serially(segment.first);
            return;
        }
        for (int b = segment.first; b < segment.last; ++b) {
            const Batch& batch = schedule->m_batches[b];
            schedule->runRecords(particles, dt, fresh, batch, batch.distanceBegin, batch.distanceEnd,
                                 batch.bendingBegin, batch.bendingEnd);
            serially(b);
        }
    }
    void serially(int index) const {
        const Batch& batch = schedule->m_batches[index];
        if (batch.serialEnd > batch.serialBegin) schedule->runSerial(particles, dt, batch);
    }
};

void BatchSchedule::project(const CompactParticleAccess& particles, double dt, bool fresh, Team& team) {
    team.runPass(static_cast<int>(m_segments.size()), kRecordGrain, ProjectionPass{this, particles, dt, fresh});
}

} // namespace Velor
