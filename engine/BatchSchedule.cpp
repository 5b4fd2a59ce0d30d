#include "engine/BatchSchedule.h"

#include "engine/Assert.h"
#include "engine/Constraint.h"
#include "engine/TeamWork.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>

namespace Velor {

namespace {

// A batch with fewer records does not count towards the width that sizes
// the team: it costs a node or two of a pass.
constexpr int kMinParallelRecords = 256;
// Records per block of the team's loops over every record (the multipliers'
// reset, load and store): a block costs a claim, a call and its bounds (tens
// of nanoseconds), which a block of a few microseconds of records hides. A
// bending record costs about three distance records (the unit of the
// team's measurements).
constexpr int kRecordGrain = 256;
constexpr double kBendingCost = 3.0;
// The copies of the layout by rank: particles a block, and the cost of one
// (a load from anywhere in the arrays and a store), in distance records.
constexpr int kSlotGrain = 1024;
constexpr double kSlotCost = 0.25;
// A lane's share of an average batch holds at least this many records: a
// node costs its member a claim and a look at its predecessors' stamps (tens
// of nanoseconds, a few hundred where they come from another core), which a
// microsecond or more of records hides.
constexpr int kLaneRecords = 64;
// Lanes per member of the largest team, at most. More lanes would even out
// what the members get when the team is smaller than the largest (a member
// takes its share of the lanes), but thinner lanes end the bands sooner:
// seams meet after fewer batches.
constexpr int kMaxLanesPerMember = 1;
// A breadth-first order of the particles replaces their index order where
// it brings the particles of a constraint this many times nearer to each
// other in rank, on average (a mesh whose vertices come in no order): ranks
// cut into lanes make strips of the cloth only where neighbours have near
// ranks. A grid built row by row keeps its index order.
constexpr double kOrderGain = 2.0;
// A band of batches ends before a batch that would take the team more than
// this many times its share of an even cut: its longest own part and then
// its longest seam (seams run after the own parts beside them). On two
// lanes the one seam grows into both, and its member would end up alone
// with most of the work; on many, each member has a seam and the bands end
// where two seams meet.
constexpr double kMaxBandSlack = 1.5;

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

// Calls f(p) for every particle a member of the general list moves.
template <class F>
void forEachMovedParticle(const Constraint& c, ConstraintKind kind, F&& f) {
    if (kind == ConstraintKind::Volume) {
        for (int p : static_cast<const VolumeConstraint&>(c).getMovedParticles()) f(p);
    } else {
        forEachListedParticle(c, f);
    }
}

// The bits of a compliance: equal values group, NaN included.
std::uint64_t bitsOf(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

} // namespace

struct BatchSchedule::Summary {
    ConstraintKind kind;
    int particles[4];
    double value; // rest length or rest angle
    double compliance;

    int count() const { return kind == ConstraintKind::Bending ? 4 : kind == ConstraintKind::Volume ? 0 : 2; }
    // The lowest rank among its particles (it has at least one): where its
    // work counts when the ranks are cut into lanes, and its order in a step.
    int lowestRank(const std::vector<int>& rank) const {
        int key = rank[particles[0]];
        for (int p = 1; p < count(); ++p) key = std::min(key, rank[particles[p]]);
        return key;
    }
};

void BatchSchedule::clear() {
    m_distances.clear();
    m_distanceOwners.clear();
    m_distanceRuns.clear();
    m_bendings.clear();
    m_bendingOwners.clear();
    m_bendingRuns.clear();
    m_serial.clear();
    m_steps.clear();
    m_nodes.clear();
    m_tail = Tail{};
    m_graph = TaskGraph();
    m_parallelWidth = 0;
    m_particleCount = 0;
    m_particleOfSlot.clear();
    m_slotOf.clear();
    m_slotPositions.clear();
    m_slotInverseMasses.clear();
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

int BatchSchedule::lanesFor(int parallelWidth, int team) {
    if (team <= 1 || parallelWidth < 2 * kLaneRecords) return 1;
    const int perMember = std::clamp(parallelWidth / (team * kLaneRecords), 1, kMaxLanesPerMember);
    return std::clamp(team * perMember, 1, TaskGraph::kMaxLanes);
}

std::vector<int> BatchSchedule::localityRanks(const std::vector<Summary>& summaries, int particleCount) {
    const int n = particleCount;
    std::vector<int> rank(static_cast<std::size_t>(n));
    std::iota(rank.begin(), rank.end(), 0);
    // How far apart the particles of a record lie in a ranking, on average.
    const auto spread = [&](const std::vector<int>& r) {
        double sum = 0.0;
        long long records = 0;
        for (const Summary& s : summaries) {
            if (s.count() == 0) continue;
            int low = r[s.particles[0]];
            int high = low;
            for (int k = 1; k < s.count(); ++k) {
                low = std::min(low, r[s.particles[k]]);
                high = std::max(high, r[s.particles[k]]);
            }
            sum += high - low;
            ++records;
        }
        return records > 0 ? sum / static_cast<double>(records) : 0.0;
    };
    // The particles' neighbours through the records.
    std::vector<int> starts(static_cast<std::size_t>(n) + 1, 0);
    const auto forPairs = [&](const Summary& s, auto&& f) {
        for (int i = 0; i < s.count(); ++i) {
            for (int j = i + 1; j < s.count(); ++j) f(s.particles[i], s.particles[j]);
        }
    };
    for (const Summary& s : summaries) {
        forPairs(s, [&](int a, int b) {
            ++starts[a + 1];
            ++starts[b + 1];
        });
    }
    for (int p = 0; p < n; ++p) starts[p + 1] += starts[p];
    std::vector<int> neighbours(static_cast<std::size_t>(starts[n]));
    std::vector<int> fill(starts.begin(), starts.end() - 1);
    for (const Summary& s : summaries) {
        forPairs(s, [&](int a, int b) {
            neighbours[fill[a]++] = b;
            neighbours[fill[b]++] = a;
        });
    }
    // Breadth first over each connected part, from a particle far from where
    // the part was entered (the last one a first walk reaches).
    std::vector<int> tag(static_cast<std::size_t>(n), 0);
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(n));
    std::vector<int> walk;
    const auto breadthFirst = [&](int source, int mark, std::vector<int>& out) {
        const std::size_t first = out.size();
        out.push_back(source);
        tag[source] = mark;
        for (std::size_t k = first; k < out.size(); ++k) {
            const int p = out[k];
            for (int e = starts[p]; e < starts[p + 1]; ++e) {
                const int q = neighbours[e];
                if (tag[q] == mark) continue;
                tag[q] = mark;
                out.push_back(q);
            }
        }
    };
    int part = 0;
    for (int p = 0; p < n; ++p) {
        if (tag[p] != 0 || starts[p] == starts[p + 1]) continue;
        ++part;
        walk.clear();
        breadthFirst(p, 2 * part - 1, walk);
        breadthFirst(walk.back(), 2 * part, order);
    }
    for (int p = 0; p < n; ++p) {
        if (starts[p] == starts[p + 1]) order.push_back(p); // in no record
    }
    std::vector<int> walked(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) walked[order[k]] = k;
    if (spread(walked) * kOrderGain <= spread(rank)) rank.swap(walked);
    return rank;
}

template <class F>
void BatchSchedule::forEachRecordParticle(const Node& node, F&& f) const {
    // Bending records are numbered after the distance records.
    const int bendingBase = static_cast<int>(m_distances.size());
    for (int k = node.stepBegin; k < node.stepEnd; ++k) {
        const Step& step = m_steps[k];
        for (int r = step.distanceBegin, end = distanceEndOf(step); r < end; ++r) {
            f(step.batch, r, m_distances[r].a);
            f(step.batch, r, m_distances[r].b);
        }
        for (int r = step.bendingBegin, end = bendingEndOf(step); r < end; ++r) {
            const BendingRecord& b = m_bendings[r];
            for (int p : {b.a, b.b, b.c, b.d}) f(step.batch, bendingBase + r, p);
        }
    }
}

void BatchSchedule::appendStepsNode(int lane, int stepBegin) {
    const int stepEnd = static_cast<int>(m_steps.size());
    if (stepEnd == stepBegin) return;
    const int serial = static_cast<int>(m_serial.size());
    m_nodes.push_back(Node{m_steps[stepBegin].batch, lane, stepBegin, stepEnd, serial, serial});
}

// The records of the band under way, by node, and where each particle
// stands in it (the class comment says what the bands are).
class BatchSchedule::BandCutter {
public:
    // A record's place: its node (a lane's own part: the lane; a seam:
    // lanes + the seam it joins, its lowest lane where it meets none), its
    // compliance's group (in the order of first appearance in the batch),
    // the lowest rank of its particles, its place in the batch.
    struct Place {
        int node;
        int group;
        int key;
        int member;
        bool operator<(const Place& o) const {
            return std::tie(node, group, key, member) < std::tie(o.node, o.group, o.key, o.member);
        }
    };
    struct Batch {
        int index = 0;
        std::vector<Place> distances;
        std::vector<Place> bendings;
    };

    BandCutter(int lanes, int particleCount)
        : m_lanes(lanes), m_seamOf(particleCount, -1), m_bandOf(particleCount, -1), m_costs(2 * lanes, 0.0) {}

    bool empty() const { return m_batches.empty(); }
    // The node of a record naming `particles` in the band under way; false
    // where it would meet two seams (the band must end before its batch).
    bool nodeOf(const int* particles, int count, const std::vector<int>& laneOf, int& node) const {
        int seam = -1;
        int low = m_lanes;
        int high = -1;
        for (int i = 0; i < count; ++i) {
            const int p = particles[i];
            if (m_bandOf[p] == m_band) {
                if (seam >= 0 && seam != m_seamOf[p]) return false;
                seam = m_seamOf[p];
            } else {
                low = std::min(low, laneOf[p]);
                high = std::max(high, laneOf[p]);
            }
        }
        node = seam < 0 && low == high ? low : m_lanes + (seam >= 0 ? seam : low);
        return true;
    }
    // Takes a batch into the band: the particles of its seams' records stay
    // with their seams for the rest of the band.
    void add(Batch batch, const std::vector<Summary>& summaries, const std::vector<int>& members,
             std::vector<double> costs, double total) {
        m_costs = std::move(costs);
        m_total = total;
        for (const std::vector<Place>* places : {&batch.distances, &batch.bendings}) {
            for (const Place& place : *places) {
                if (place.node < m_lanes) continue;
                const Summary& s = summaries[members[place.member]];
                for (int i = 0; i < s.count(); ++i) {
                    m_seamOf[s.particles[i]] = place.node - m_lanes;
                    m_bandOf[s.particles[i]] = m_band;
                }
            }
        }
        std::sort(batch.distances.begin(), batch.distances.end());
        std::sort(batch.bendings.begin(), batch.bendings.end());
        m_batches.push_back(std::move(batch));
        m_members.push_back(&members);
    }
    // The band's batches, and the members each place indexes; a new band.
    std::vector<Batch>& batches() { return m_batches; }
    const std::vector<int>& membersOf(std::size_t b) const { return *m_members[b]; }
    void clear() {
        m_batches.clear();
        m_members.clear();
        std::fill(m_costs.begin(), m_costs.end(), 0.0);
        m_total = 0.0;
        ++m_band;
    }
    // The cost of each node in the band so far (in distance records), and of all.
    const std::vector<double>& costs() const { return m_costs; }
    double total() const { return m_total; }

private:
    int m_lanes;
    int m_band = 0;
    std::vector<int> m_seamOf; // per particle: its seam in band m_bandOf[p]
    std::vector<int> m_bandOf;
    std::vector<Batch> m_batches;
    std::vector<const std::vector<int>*> m_members;
    std::vector<double> m_costs;
    double m_total = 0.0;
};

void BatchSchedule::appendBands(const std::vector<std::unique_ptr<Constraint>>& constraints,
                                const std::vector<Summary>& summaries, const std::vector<std::vector<int>>& batches,
                                const std::vector<char>& shared, int lanes, const std::vector<int>& rank,
                                const std::vector<int>& laneOfRank) {
    using Place = BandCutter::Place;
    std::vector<int> laneOf(static_cast<std::size_t>(m_particleCount));
    for (int p = 0; p < m_particleCount; ++p) laneOf[p] = laneOfRank[rank[p]];
    BandCutter band(lanes, m_particleCount);

    // The band's nodes: every lane's own part, then every seam; a node's
    // records of each batch a step, in runs of one compliance.
    const auto closeBand = [&] {
        std::vector<std::size_t> distanceAt(band.batches().size(), 0);
        std::vector<std::size_t> bendingAt(band.batches().size(), 0);
        for (int node = 0; node < 2 * lanes; ++node) {
            const int stepBegin = static_cast<int>(m_steps.size());
            for (std::size_t b = 0; b < band.batches().size(); ++b) {
                const BandCutter::Batch& batch = band.batches()[b];
                const std::vector<int>& members = band.membersOf(b);
                Step step{batch.index,
                          static_cast<int>(m_distances.size()),
                          static_cast<int>(m_distanceRuns.size()),
                          0,
                          static_cast<int>(m_bendings.size()),
                          static_cast<int>(m_bendingRuns.size()),
                          0};
                // Appends the records of the node's places from `at` on to
                // `records`, in runs of one compliance from `runBegin` on.
                const auto take = [&](const std::vector<Place>& places, std::size_t& at, auto& records,
                                      std::vector<Constraint*>& owners, std::vector<Run>& runs, int runBegin,
                                      auto&& recordOf) {
                    for (; at < places.size() && places[at].node == node; ++at) {
                        const int k = members[places[at].member];
                        const Summary& s = summaries[k];
                        if (runs.size() == static_cast<std::size_t>(runBegin) ||
                            bitsOf(runs.back().compliance) != bitsOf(s.compliance)) {
                            runs.push_back(Run{0, s.compliance, 0.0});
                        }
                        records.push_back(recordOf(s));
                        owners.push_back(constraints[k].get());
                        runs.back().end = static_cast<int>(records.size());
                    }
                };
                take(batch.distances, distanceAt[b], m_distances, m_distanceOwners, m_distanceRuns,
                     step.distanceRunBegin,
                     [](const Summary& s) { return DistanceRecord{s.particles[0], s.particles[1], s.value, 0.0}; });
                take(batch.bendings, bendingAt[b], m_bendings, m_bendingOwners, m_bendingRuns, step.bendingRunBegin,
                     [](const Summary& s) {
                         return BendingRecord{s.particles[0], s.particles[1], s.particles[2], s.particles[3], s.value,
                                              0.0};
                     });
                step.distanceRunEnd = static_cast<int>(m_distanceRuns.size());
                step.bendingRunEnd = static_cast<int>(m_bendingRuns.size());
                if (step.distanceRunEnd > step.distanceRunBegin || step.bendingRunEnd > step.bendingRunBegin) {
                    m_steps.push_back(step);
                }
            }
            appendStepsNode(node % lanes, stepBegin);
        }
        band.clear();
    };
    // A batch's serial members from serialBegin on, then its volume
    // constraints in list order (batches are sorted), as a node.
    const auto appendSerial = [&](int index, int serialBegin, const std::vector<int>& volumes) {
        for (int k : volumes) m_serial.push_back(SerialMember{constraints[k].get(), ConstraintKind::Volume});
        const int steps = static_cast<int>(m_steps.size());
        m_nodes.push_back(Node{index, 0, steps, steps, serialBegin, static_cast<int>(m_serial.size())});
    };
    const auto groupOf = [](std::vector<std::uint64_t>& groups, double compliance) {
        const std::uint64_t bits = bitsOf(compliance);
        const auto found = std::find(groups.begin(), groups.end(), bits);
        if (found != groups.end()) return static_cast<int>(found - groups.begin());
        groups.push_back(bits);
        return static_cast<int>(groups.size()) - 1;
    };

    for (std::size_t index = 0; index < batches.size(); ++index) {
        const std::vector<int>& members = batches[index];
        const int serialBegin = static_cast<int>(m_serial.size());
        if (shared[index] != 0) {
            // Every member one after another in list order, the volume
            // constraints last.
            closeBand();
            std::vector<int> volumes;
            for (int k : members) {
                if (summaries[k].kind == ConstraintKind::Volume) {
                    volumes.push_back(k);
                } else {
                    m_serial.push_back(SerialMember{constraints[k].get(), summaries[k].kind});
                }
            }
            appendSerial(static_cast<int>(index), serialBegin, volumes);
            continue;
        }
        // The batch's records placed in the band under way; false where one
        // would meet two seams, or where the band would cost the team too
        // much with it.
        BandCutter::Batch batch;
        batch.index = static_cast<int>(index);
        std::vector<int> volumes;
        std::vector<double> cost;
        double all = 0.0;
        const auto place = [&] {
            batch.distances.clear();
            batch.bendings.clear();
            volumes.clear();
            std::vector<std::uint64_t> distanceGroups;
            std::vector<std::uint64_t> bendingGroups;
            // Each node's cost in the band with the batch: own parts, then seams.
            cost = band.costs();
            all = band.total();
            for (int position = 0; position < static_cast<int>(members.size()); ++position) {
                const Summary& s = summaries[members[position]];
                if (s.kind == ConstraintKind::Volume) {
                    volumes.push_back(members[position]);
                    continue;
                }
                int node = 0;
                if (!band.nodeOf(s.particles, s.count(), laneOf, node)) return false;
                const double w = s.kind == ConstraintKind::Bending ? kBendingCost : 1.0;
                all += w;
                cost[node] += w;
                const int key = s.lowestRank(rank);
                if (s.kind == ConstraintKind::Bending) {
                    batch.bendings.push_back(Place{node, groupOf(bendingGroups, s.compliance), key, position});
                } else {
                    batch.distances.push_back(Place{node, groupOf(distanceGroups, s.compliance), key, position});
                }
            }
            // The band's time on the team: its longest own part, then its
            // longest seam; against its share of an even cut.
            const double ownPart = *std::max_element(cost.begin(), cost.begin() + lanes);
            const double seam = *std::max_element(cost.begin() + lanes, cost.end());
            return ownPart + seam <= kMaxBandSlack * all / lanes;
        };
        if (!place() && !band.empty()) {
            closeBand();
            place(); // a new band: no seam yet, so no record meets two
        }
        band.add(std::move(batch), summaries, members, std::move(cost), all);
        if (!volumes.empty()) {
            // Volume constraints after the batch's records.
            closeBand();
            appendSerial(static_cast<int>(index), serialBegin, volumes);
        }
    }
    closeBand();
    if constexpr (kAssertionsOn) {
        std::size_t records = 0;
        for (std::size_t index = 0; index < batches.size(); ++index) {
            if (shared[index] != 0) continue;
            for (int k : batches[index]) records += summaries[k].kind == ConstraintKind::Volume ? 0 : 1;
        }
        VELOR_ASSERT(m_distances.size() + m_bendings.size() == records, "every record of the batches is in a node");
    }
}

void BatchSchedule::buildGraph(int lanes, const std::vector<int>& laneOfRank, const std::vector<int>& rank) {
    TaskGraph::Builder builder(m_particleCount, lanes);
    // The lane of a node that is neither an own part nor a seam (serial
    // members, the tail): that of its particle of lowest rank.
    const auto laneOfParticles = [&](auto&& forEach) {
        int key = -1;
        forEach([&](int p) { key = key < 0 ? rank[p] : std::min(key, rank[p]); });
        return key < 0 ? 0 : laneOfRank[key];
    };
    for (Node& node : m_nodes) {
        const auto forEachParticle = [&](auto&& f) {
            if (node.batch < 0) {
                for (int p : m_tail.particles) f(p);
                return;
            }
            forEachRecordParticle(node, [&](int, int, int p) { f(p); });
            for (int k = node.serialBegin; k < node.serialEnd; ++k) {
                forEachMovedParticle(*m_serial[k].constraint, m_serial[k].kind, f);
            }
        };
        // Its cost in distance records (a serial member's by the particles it moves).
        double weight = 0.0;
        for (int k = node.stepBegin; k < node.stepEnd; ++k) {
            const Step& step = m_steps[k];
            weight += (distanceEndOf(step) - step.distanceBegin) +
                      kBendingCost * (bendingEndOf(step) - step.bendingBegin);
        }
        if (node.serialEnd > node.serialBegin || node.batch < 0) {
            forEachParticle([&](int) { weight += 0.5; });
            node.lane = laneOfParticles(forEachParticle);
        }
        builder.beginNode(node.lane, weight);
        forEachParticle([&](int p) { builder.touch(p); });
    }
    m_graph = builder.build();
}

void BatchSchedule::build(const std::vector<std::unique_ptr<Constraint>>& constraints,
                          const std::vector<std::vector<int>>& batches, int particleCount, Tail tail, int team,
                          int lanes) {
    clear();
    m_particleCount = particleCount;
    m_tail = std::move(tail);
    const std::vector<Summary> summaries = summarise(constraints);
    std::vector<int> listedBy(static_cast<std::size_t>(particleCount), -1);
    std::vector<int> listedInBatch(static_cast<std::size_t>(particleCount), -1);
    std::vector<char> shared(batches.size());
    long long parallelRecords = 0;
    int parallelBatches = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        shared[b] = sharesParticle(constraints, batches[b], static_cast<int>(b), listedBy, listedInBatch);
        int records = 0;
        for (int k : batches[b]) records += summaries[k].kind == ConstraintKind::Volume || shared[b] ? 0 : 1;
        if (records < kMinParallelRecords) continue;
        parallelRecords += records;
        ++parallelBatches;
    }
    m_parallelWidth = parallelBatches > 0 ? static_cast<int>(parallelRecords / parallelBatches) : 0;
    const int members = team > 0 ? team : teamSizeFor({{Work::BatchRecords, m_parallelWidth}});
    if (lanes <= 0) lanes = lanesFor(m_parallelWidth, members);
    lanes = std::clamp(lanes, 1, TaskGraph::kMaxLanes);
    // Ranks, and the lanes as runs of ranks of about equal work.
    const std::vector<int> rank = localityRanks(summaries, particleCount);
    std::vector<double> work(static_cast<std::size_t>(particleCount) + 1, 0.0);
    double total = 0.0;
    for (const Summary& s : summaries) {
        if (s.count() == 0) continue;
        const int key = s.lowestRank(rank);
        const double w = s.kind == ConstraintKind::Bending ? kBendingCost : 1.0;
        work[key] += w;
        total += w;
    }
    std::vector<int> laneOfRank(static_cast<std::size_t>(particleCount), 0);
    double before = 0.0;
    for (int r = 0; r < particleCount; ++r) {
        laneOfRank[r] = total > 0.0 ? std::min(lanes - 1, static_cast<int>(before * lanes / total)) : 0;
        before += work[r];
    }

    appendBands(constraints, summaries, batches, shared, lanes, rank, laneOfRank);
    if (!m_tail.particles.empty()) m_nodes.push_back(Node{-1, 0, 0, 0, 0, 0});
    buildGraph(lanes, laneOfRank, rank);
    VELOR_ASSERT(recordsKeepApart(), "the records of a batch name particles of the array and share none");
    VELOR_ASSERT(touchesInProgramOrder(), "in node order every particle meets its records in the program's order");
    layOutByRank(rank);
}

void BatchSchedule::layOutByRank(const std::vector<int>& rank) {
    const int n = m_particleCount;
    if (!m_serial.empty()) return; // serial members index the particle arrays
    bool indexOrder = true;
    for (int p = 0; p < n && indexOrder; ++p) indexOrder = rank[p] == p;
    if (indexOrder) return;
    m_particleOfSlot.assign(static_cast<std::size_t>(n), -1);
    for (int p = 0; p < n; ++p) {
        VELOR_ASSERT(rank[p] >= 0 && rank[p] < n && m_particleOfSlot[rank[p]] < 0, "the ranks order the particles");
        m_particleOfSlot[rank[p]] = p;
    }
    m_slotOf = rank;
    m_slotPositions.resize(static_cast<std::size_t>(n));
    m_slotInverseMasses.resize(static_cast<std::size_t>(n));
    for (DistanceRecord& r : m_distances) {
        r.a = rank[r.a];
        r.b = rank[r.b];
    }
    for (BendingRecord& r : m_bendings) {
        r.a = rank[r.a];
        r.b = rank[r.b];
        r.c = rank[r.c];
        r.d = rank[r.d];
    }
}

void BatchSchedule::buildSerial(const std::vector<std::unique_ptr<Constraint>>& constraints, int particleCount,
                                Tail tail) {
    clear();
    m_particleCount = particleCount;
    m_tail = std::move(tail);
    for (const auto& c : constraints) m_serial.push_back(SerialMember{c.get(), scheduledKindOf(*c)});
    if (!m_serial.empty()) m_nodes.push_back(Node{0, 0, 0, 0, 0, static_cast<int>(m_serial.size())});
    if (!m_tail.particles.empty()) m_nodes.push_back(Node{-1, 0, 0, 0, 0, 0});
    std::vector<int> rank(static_cast<std::size_t>(particleCount));
    std::iota(rank.begin(), rank.end(), 0);
    buildGraph(1, std::vector<int>(static_cast<std::size_t>(particleCount), 0), rank);
}

bool BatchSchedule::recordsKeepApart() const {
    // listedBy[p]: the record of batch listedInBatch[p] that last listed
    // particle p (the bending records numbered after the distance records).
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
    for (const Node& node : m_nodes) {
        if (node.batch >= 0) forEachRecordParticle(node, [&](int batch, int record, int p) { list(p, record, batch); });
    }
    return apart;
}

bool BatchSchedule::touchesInProgramOrder() const {
    // The place of a particle's last touch: 2 * batch for a record, one
    // more for a serial member, and after every batch for the tail.
    std::vector<long long> last(static_cast<std::size_t>(m_particleCount), -1);
    bool ordered = true;
    const auto touch = [&](int p, long long at) {
        if (p < 0 || p >= m_particleCount || at < last[p]) {
            ordered = false;
            return;
        }
        last[p] = at;
    };
    for (const Node& node : m_nodes) {
        if (node.batch < 0) {
            for (int p : m_tail.particles) touch(p, std::numeric_limits<long long>::max());
            continue;
        }
        forEachRecordParticle(node, [&](int batch, int, int p) { touch(p, 2LL * batch); });
        for (int k = node.serialBegin; k < node.serialEnd; ++k) {
            forEachMovedParticle(*m_serial[k].constraint, m_serial[k].kind,
                                 [&](int p) { touch(p, 2LL * node.batch + 1); });
        }
    }
    return ordered;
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

void BatchSchedule::runTail(const CompactParticleAccess& slots, const CompactParticleAccess& particles, double dt) {
    if (!rankedLayout()) {
        m_tail.run(m_tail.context, particles, dt);
        return;
    }
    // The tail writes positions alone, of its own particles.
    for (int p : m_tail.particles) particles.setPosition(p, slots.position(m_slotOf[p]));
    m_tail.run(m_tail.context, particles, dt);
    for (int p : m_tail.particles) slots.setPosition(m_slotOf[p], particles.position(p));
}

// kFresh: the multiplier is reset right before its first projection of the
// substep, instead of in a pass of its own over every record.
template <bool kFresh>
void BatchSchedule::runNode(const CompactParticleAccess& particles, double dt, const Node& node) {
    VELOR_ASSERT(node.batch >= 0, "the tail runs through runTail");
    DistanceRecord* distances = m_distances.data();
    BendingRecord* bendings = m_bendings.data();
    for (int st = node.stepBegin; st < node.stepEnd; ++st) {
        const Step& step = m_steps[st];
        int k = step.distanceBegin;
        for (int r = step.distanceRunBegin; r < step.distanceRunEnd; ++r) {
            const Run& run = m_distanceRuns[r];
            const double alphaTilde = run.alphaTilde;
            for (; k < run.end; ++k) {
                DistanceRecord& record = distances[k];
                if (kFresh) record.lambda = 0.0;
                projectPair(particles, record.a, record.b, record.restLength, alphaTilde, record.lambda);
            }
        }
        k = step.bendingBegin;
        if (dt >= Epsilon::kLength) {
            for (int r = step.bendingRunBegin; r < step.bendingRunEnd; ++r) {
                const Run& run = m_bendingRuns[r];
                const double alphaTilde = run.alphaTilde;
                for (; k < run.end; ++k) {
                    BendingRecord& record = bendings[k];
                    if (kFresh) record.lambda = 0.0;
                    projectBending(particles, record.a, record.b, record.c, record.d, record.restAngle, alphaTilde,
                                   record.lambda);
                }
            }
        } else if (kFresh) {
            // A step shorter than this projects no bending (as BendingConstraint::project).
            for (const int end = bendingEndOf(step); k < end; ++k) bendings[k].lambda = 0.0;
        }
    }
    if (node.serialEnd > node.serialBegin) runSerial(particles, dt, node.serialBegin, node.serialEnd);
}

void BatchSchedule::runSerial(const CompactParticleAccess& particles, double dt, int begin, int end) const {
    for (int k = begin; k < end; ++k) {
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

// A node of a pass, on whichever member runs it (trivially copyable: the
// team copies it beside its stage).
struct BatchSchedule::ProjectionBody {
    BatchSchedule* schedule;
    CompactParticleAccess slots;     // what the records name
    CompactParticleAccess particles; // what the tail names
    double dt;
    bool fresh;

    void operator()(int node, int round, int) const {
        const Node& n = schedule->m_nodes[node];
        if (n.batch < 0) {
            schedule->runTail(slots, particles, dt);
        } else if (fresh && round == 0) {
            schedule->runNode<true>(slots, dt, n);
        } else {
            schedule->runNode<false>(slots, dt, n);
        }
    }
};

void BatchSchedule::gatherSlots(const CompactParticleAccess& particles, Team& team) {
    Vector3d* positions = m_slotPositions.data();
    double* inverseMasses = m_slotInverseMasses.data();
    const int* particleOf = m_particleOfSlot.data();
    team.forRange(m_particleCount, kSlotGrain, kSlotCost, [=](int begin, int end) {
        for (int s = begin; s < end; ++s) {
            positions[s] = particles.position(particleOf[s]);
            inverseMasses[s] = particles.inverseMass(particleOf[s]);
        }
    });
}

void BatchSchedule::scatterSlots(const CompactParticleAccess& particles, Team& team) const {
    const Vector3d* positions = m_slotPositions.data();
    const int* particleOf = m_particleOfSlot.data();
    team.forRange(m_particleCount, kSlotGrain, kSlotCost, [=](int begin, int end) {
        for (int s = begin; s < end; ++s) particles.setPosition(particleOf[s], positions[s]);
    });
}

void BatchSchedule::project(const CompactParticleAccess& particles, double dt, int passes, bool fresh, Team& team) {
    if (!rankedLayout()) {
        team.runGraph(m_graph, passes, ProjectionBody{this, particles, particles, dt, fresh});
        return;
    }
    if (passes <= 0 || m_graph.empty()) return;
    gatherSlots(particles, team);
    const CompactParticleAccess slots(m_slotPositions.data(), nullptr, m_slotInverseMasses.data());
    team.runGraph(m_graph, passes, ProjectionBody{this, slots, particles, dt, fresh});
    scatterSlots(particles, team);
}

} // namespace Velor
