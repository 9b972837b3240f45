#include "cli/feature_hook.h"

namespace corvane::cli {

// FEATURE STEP NOT WIRED YET: the feature table (features/feature_step.h) is not part of this
// build. Once it is, return true here and hand back corvane::_write_feature_rows_if_requested.
bool features_available() { return false; }

FeatureStep feature_step() { return {}; }

}  // namespace corvane::cli
