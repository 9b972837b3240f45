#include "features/essentia_bridge.h"
// Placeholder until the embedded interpreter lands.
namespace corvane::ess {
void ensure_ready() { throw EssentiaError("Essentia bridge not built yet"); }
}
