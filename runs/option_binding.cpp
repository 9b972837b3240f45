/*
 * Builds the tables that tie run options to the fields of CommonRunSettings and RunSetup, and the
 * starting option values of a mode. Each table is a function-local static: built on the first
 * call, then shared by reference. OptionBindings copies these rows into the tables of structs
 * derived from the two, ahead of their own rows, so the order here is also the order in which
 * those structs' fields are read.
 */
#include "runs/option_binding.h"

namespace corvane {

const OptionBindings<CommonRunSettings>& common_bindings() {
    using S = CommonRunSettings;
    // bind_switched fills its number fields in the order listed: split's numbers 0, 1 and 2 go to
    // train_pct, val_pct and test_pct.
    static const OptionBindings<S> table({
        bind<S>(FORMAT_OPTION, &S::output_format),
        bind_switched<S>(NORMALIZE_OPTION, &S::normalize_loudness, &S::normalize_headroom_db),
        bind<S>(RESAMPLE_OPTION, &S::target_sample_rate),
        bind<S>(MONO_OPTION, &S::force_mono),
        bind<S>(DEDUP_OPTION, &S::dedup),
        bind_switched<S>(SPLIT_OPTION, &S::split_enabled, &S::train_pct, &S::val_pct, &S::test_pct),
        bind<S>(PICK_ONE_OPTION, &S::pick_one_random),
        bind<S>(FEATURES_OPTION, &S::save_features),
        bind<S>(JOBS_OPTION, &S::jobs),
        bind<S>(REPORT_OPTION, &S::write_report),
        bind<S>(NO_AUDIO_OPTION, &S::no_audio),
        bind<S>(EXPORT_OPTION, &S::export_formats),
        bind<S>(TAR_MAX_SIZE_OPTION, &S::tar_max_size_mb),
        bind<S>(TAR_MAX_COUNT_OPTION, &S::tar_max_count),
    });
    return table;
}

const OptionBindings<RunSetup>& RunSetup::bindings() {
    using S = RunSetup;
    // A shard is "I/N"; not given, the whole list (0 shards).
    OptionBinding<S> shard{&SHARD_OPTION,
                           [](const OptionValue& v, S& s) {
                               // Numbers {2, 4} give index 2 and count 4; fewer than two throw
                               // std::out_of_range.
                               s.shard_index = v.on ? static_cast<int>(v.numbers.at(0)) : 0;
                               s.shard_count = v.on ? static_cast<int>(v.numbers.at(1)) : 0;
                           },
                           [](const S& s) {
                               // Keyed on the count, since 0 shards means the whole list.
                               return s.shard_count ? OptionValue{true, {double(s.shard_index), double(s.shard_count)}, {}}
                                                    : initial_value(SHARD_OPTION);
                           }};
    static const OptionBindings<S> table({
        bind<S>(OUTPUT_OPTION, &S::output_dir),
        bind<S>(RUN_DIR_OPTION, &S::run_dir),
        shard,
        bind<S>(PREPARE_ONLY_OPTION, &S::prepare_only),
        bind<S>(VERIFY_OPTION, &S::verify),
        bind<S>(FOLLOW_LINKS_OPTION, &S::follow_links),
        bind<S>(ANY_EXTENSION_OPTION, &S::any_extension),
    });
    return table;
}

RunOptionValues initial_option_values(const RunMode& mode) {
    RunOptionValues values;
    // OptionBindings::read throws for a bound option without a value, so each option of the mode
    // gets an entry.
    for (const RunOption* option : run_options(mode)) values[std::string(option->name)] = initial_value(*option);
    return values;
}

}  // namespace corvane
