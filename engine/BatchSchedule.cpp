#include "engine/BatchSchedule.h"

#include "engine/Constraint.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <typeinfo>

namespace Velor {

namespace {

// A batch with fewer records is not worth a barrier of its own: it runs on
// one thread together with its small neighbours.
constexpr int kMinParallelRecords = 256;

enum class Kind { Distance, Stitch, Bending, Volume, Foreign };

// Exact type tests: a kind derived from these keeps its own solve.
Kind kindOf(const Constraint& c) {
    const std::type_info& t = typeid(c);
    if (t == typeid(DistanceConstraint)) return Kind::Distance;
    if (t == typeid(StitchConstraint)) return Kind::Stitch;
    if (t == typeid(BendingConstraint)) return Kind::Bending;
    if (t == typeid(VolumeConstraint)) return Kind::Volume;
    return Kind::Foreign;
}

} // namespace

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
}

void BatchSchedule::buildSerial(const std::vector<std::unique_ptr<Constraint>>& constraints) {
    clear();
    Batch batch{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const auto& c : constraints) {
        const Kind kind = kindOf(*c);
        m_serial.push_back(SerialMember{c.get(), static_cast<SerialKind>(kind)});
    }
    batch.serialEnd = static_cast<int>(m_serial.size());
    m_batches.push_back(batch);
    m_segments.push_back(Segment{0, 1, false});
}

void BatchSchedule::build(const std::vector<std::unique_ptr<Constraint>>& constraints,
                          const std::vector<std::vector<int>>& batches, int particleCount) {
    clear();

    // One look at every constraint, in list order (the order they lie in
    // memory): what a batch needs of it, so that the batches, which visit the
    // list out of order, read compact summaries instead.
    struct Summary {
        Kind kind;
        int particles[4];
        double value; // rest length or rest angle
        double compliance;
    };
    const int n = static_cast<int>(constraints.size());
    std::vector<Summary> summaries(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        const Constraint& c = *constraints[k];
        Summary& s = summaries[k];
        s = Summary{kindOf(c), {0, 0, 0, 0}, 0.0, 0.0};
        switch (s.kind) {
        case Kind::Distance: {
            const auto& d = static_cast<const DistanceConstraint&>(c);
            s = Summary{s.kind, {d.getA(), d.getB(), 0, 0}, d.getRestLength(), d.getCompliance()};
            break;
        }
        case Kind::Stitch: {
            const auto& t = static_cast<const StitchConstraint&>(c);
            s = Summary{s.kind, {t.getA(), t.getB(), 0, 0}, 0.0, t.getCompliance()};
            break;
        }
        case Kind::Bending: {
            const auto& g = static_cast<const BendingConstraint&>(c);
            s = Summary{s.kind, {g.getA(), g.getB(), g.getC(), g.getD()}, g.getRestAngle(), g.getCompliance()};
            break;
        }
        case Kind::Volume:
        case Kind::Foreign:
            break;
        }
    }

    // Which member of the current batch last listed each particle.
    std::vector<int> listedBy(static_cast<std::size_t>(particleCount), -1);
    std::vector<int> listedInBatch(static_cast<std::size_t>(particleCount), -1);
    long long parallelRecords = 0;
    int parallelBatches = 0;

    for (std::size_t b = 0; b < batches.size(); ++b) {
        const std::vector<int>& members = batches[b];
        bool shared = false;
        const auto list = [&](int p, int k) {
            if (p < 0 || p >= particleCount) return;
            if (listedInBatch[p] == static_cast<int>(b) && listedBy[p] != k) shared = true;
            listedInBatch[p] = static_cast<int>(b);
            listedBy[p] = k;
        };
        for (int k : members) {
            const Summary& s = summaries[k];
            switch (s.kind) {
            case Kind::Volume:
                break;
            case Kind::Foreign:
                for (int p : constraints[k]->getParticleIndices()) list(p, k);
                break;
            case Kind::Bending:
                for (int p : s.particles) list(p, k);
                break;
            default:
                list(s.particles[0], k);
                list(s.particles[1], k);
            }
        }

        Batch batch;
        std::vector<double> distanceCompliances;
        std::vector<double> bendingCompliances;
        batch.distanceBegin = static_cast<int>(m_distances.size());
        batch.bendingBegin = static_cast<int>(m_bendings.size());
        batch.serialBegin = static_cast<int>(m_serial.size());
        std::vector<int> volumes;
        for (int k : members) {
            Constraint* c = constraints[k].get();
            const Summary& s = summaries[k];
            if (s.kind == Kind::Volume) {
                volumes.push_back(k);
            } else if (shared || s.kind == Kind::Foreign) {
                m_serial.push_back(SerialMember{c, static_cast<SerialKind>(s.kind)});
            } else if (s.kind == Kind::Bending) {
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
        for (int k : volumes) m_serial.push_back(SerialMember{constraints[k].get(), SerialKind::Volume});
        batch.distanceEnd = static_cast<int>(m_distances.size());
        batch.bendingEnd = static_cast<int>(m_bendings.size());
        batch.serialEnd = static_cast<int>(m_serial.size());

        // Records grouped by compliance (in the order of first appearance),
        // each group in the batch's order of members, which for the cloth
        // builders follows the particles (members of a batch share no
        // particle, so their order does not matter).
        const auto arrange = [](auto& records, auto& owners, const std::vector<double>& compliances, int begin,
                                int end, std::vector<Run>& runs) {
            using Record = typename std::decay_t<decltype(records)>::value_type;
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
        };
        batch.distanceRunBegin = static_cast<int>(m_distanceRuns.size());
        arrange(m_distances, m_distanceOwners, distanceCompliances, batch.distanceBegin, batch.distanceEnd,
                m_distanceRuns);
        batch.distanceRunEnd = static_cast<int>(m_distanceRuns.size());
        batch.bendingRunBegin = static_cast<int>(m_bendingRuns.size());
        arrange(m_bendings, m_bendingOwners, bendingCompliances, batch.bendingBegin, batch.bendingEnd,
                m_bendingRuns);
        batch.bendingRunEnd = static_cast<int>(m_bendingRuns.size());
        m_batches.push_back(batch);

        const int index = static_cast<int>(b);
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
    m_parallelWidth = parallelBatches > 0 ? static_cast<int>(parallelRecords / parallelBatches) : 0;
}

void BatchSchedule::prepare(double dt, const Team& team) {
    // A few runs per batch: the leader alone.
    if (team.leader()) {
        for (Run& run : m_distanceRuns) run.alphaTilde = alphaTildeOf(run.compliance, dt);
        for (Run& run : m_bendingRuns) run.alphaTilde = alphaTildeOf(run.compliance, dt);
    }
    team.sync();
}

void BatchSchedule::resetMultipliers(const Team& team, bool recordsToo) {
    if (recordsToo) {
        int begin, end;
        team.share(static_cast<int>(m_distances.size()), begin, end);
        for (int k = begin; k < end; ++k) m_distances[k].lambda = 0.0;
        team.share(static_cast<int>(m_bendings.size()), begin, end);
        for (int k = begin; k < end; ++k) m_bendings[k].lambda = 0.0;
    }
    if (team.leader()) {
        for (const SerialMember& member : m_serial) member.constraint->resetLambda();
    }
}

void BatchSchedule::loadMultipliers(const Team& team) {
    int begin, end;
    team.share(static_cast<int>(m_distances.size()), begin, end);
    for (int k = begin; k < end; ++k) m_distances[k].lambda = m_distanceOwners[k]->getLambda();
    team.share(static_cast<int>(m_bendings.size()), begin, end);
    for (int k = begin; k < end; ++k) m_bendings[k].lambda = m_bendingOwners[k]->getLambda();
}

void BatchSchedule::storeMultipliers(const Team& team) const {
    // The owners are distance, stitch and bending constraints of exactly
    // those kinds: the base's setLambda is theirs.
    int begin, end;
    team.share(static_cast<int>(m_distances.size()), begin, end);
    for (int k = begin; k < end; ++k) m_distanceOwners[k]->Constraint::setLambda(m_distances[k].lambda);
    team.share(static_cast<int>(m_bendings.size()), begin, end);
    for (int k = begin; k < end; ++k) m_bendingOwners[k]->Constraint::setLambda(m_bendings[k].lambda);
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

void BatchSchedule::runSerial(const CompactParticleAccess& particles, double dt, const Batch& batch,
                              const ForeignSolve& foreign, std::atomic<bool>& stopped) const {
    for (int k = batch.serialBegin; k < batch.serialEnd; ++k) {
        Constraint* c = m_serial[k].constraint;
        switch (m_serial[k].kind) {
        case SerialKind::Distance:
            static_cast<DistanceConstraint*>(c)->project(particles, dt);
            break;
        case SerialKind::Stitch:
            static_cast<StitchConstraint*>(c)->project(particles, dt);
            break;
        case SerialKind::Bending:
            static_cast<BendingConstraint*>(c)->project(particles, dt);
            break;
        case SerialKind::Volume:
            static_cast<VolumeConstraint*>(c)->project(particles, dt);
            break;
        case SerialKind::Foreign:
            if (!foreign(*c)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            break;
        }
    }
}

void BatchSchedule::project(const CompactParticleAccess& particles, double dt, bool fresh, const Team& team,
                            const ForeignSolve& foreign, std::atomic<bool>& stopped) {
    // A pass that stops early leaves the records it did not reach as a reset
    // would have: at zero.
    const auto zeroFrom = [&](int firstBatch) {
        if (!fresh || !team.leader() || firstBatch >= static_cast<int>(m_batches.size())) return;
        const Batch& first = m_batches[firstBatch];
        for (std::size_t k = first.distanceBegin; k < m_distances.size(); ++k) m_distances[k].lambda = 0.0;
        for (std::size_t k = first.bendingBegin; k < m_bendings.size(); ++k) m_bendings[k].lambda = 0.0;
    };
    for (const Segment& segment : m_segments) {
        if (stopped.load(std::memory_order_relaxed)) return;
        if (segment.parallel) {
            const Batch& batch = m_batches[segment.first];
            int dBegin, dEnd, bBegin, bEnd;
            team.share(batch.distanceEnd - batch.distanceBegin, dBegin, dEnd);
            team.share(batch.bendingEnd - batch.bendingBegin, bBegin, bEnd);
            runRecords(particles, dt, fresh, batch, batch.distanceBegin + dBegin, batch.distanceBegin + dEnd,
                       batch.bendingBegin + bBegin, batch.bendingBegin + bEnd);
            team.sync();
            if (batch.serialEnd > batch.serialBegin) {
                if (team.leader()) {
                    runSerial(particles, dt, batch, foreign, stopped);
                    if (stopped.load(std::memory_order_relaxed)) zeroFrom(segment.first + 1);
                }
                team.sync();
            }
        } else {
            if (team.leader()) {
                for (int b = segment.first; b < segment.last; ++b) {
                    const Batch& batch = m_batches[b];
                    runRecords(particles, dt, fresh, batch, batch.distanceBegin, batch.distanceEnd,
                               batch.bendingBegin, batch.bendingEnd);
                    runSerial(particles, dt, batch, foreign, stopped);
                    if (stopped.load(std::memory_order_relaxed)) {
                        zeroFrom(b + 1);
                        break;
                    }
                }
            }
            team.sync();
        }
    }
}

} // namespace Velor
