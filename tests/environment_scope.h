// Sets variables of this process's environment for one test, and puts them
// back as they were when it goes: for the tests that call the Linux layer in
// their own process, which reads its settings from there. Only while no
// other thread of the process may read the environment.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class EnvironmentScope {
  public:
    // Sets each variable to its value, or removes it where it has none.
    explicit EnvironmentScope(const std::map<std::string, std::optional<std::string>>& env) {
        for (const auto& [name, value] : env) {
            const char* old = getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            set(name, value);
        }
    }
    ~EnvironmentScope() {
        for (const auto& [name, value] : saved_)
            set(name, value);
    }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

  private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
