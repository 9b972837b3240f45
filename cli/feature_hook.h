#pragma once
// The feature step (features.csv) of CLI runs.

#include "core/run_types.h"

namespace corvane::cli {

// Whether this build can write features.csv.
bool features_available();
// The step handed to the run; empty when features are not available.
FeatureStep feature_step();

}  // namespace corvane::cli
