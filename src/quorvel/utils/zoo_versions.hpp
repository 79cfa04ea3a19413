// The version tag by which a model zoo marks each model version it
// registers: the id of the zoo's experiment. Registered names are global
// in the store, so one name can hold versions of several zoos; the
// registry's listing of a zoo (quorvel.utils.registry) selects the zoo's
// versions by this tag, and those registered before the tag existed by
// their registered model's "experiment_id" tag or their run's experiment.
#pragma once

namespace quorvel::utils::zoo_versions {

inline constexpr const char* kZooExperimentTag = "quorvel.experiment_id";

}  // namespace quorvel::utils::zoo_versions
