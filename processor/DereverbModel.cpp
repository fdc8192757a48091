/*
 * Maps stored integers and typed names to engine variants, lists the variant names for usage lines
 * and builds the engine for a variant. The lookups and the list walk kDereverbModels, while
 * createEngine has its own switch, so a new variant must be added in both places.
 */
#include "DereverbModel.h"

#include "SNFullDereverbEngine.h"
#include "SNLiteDereverbEngine.h"

#include <cctype>
#include <string>

std::optional<DereverbModel> dereverbModelFromStoredValue (std::int64_t value)
{
    // The comparison is made in 64 bits: 4294967297 matches nothing, where a cut to 32 bits would
    // give 1 and pass for Lite.
    for (const auto model : kDereverbModels)
        if ((std::int64_t) model == value)
            return model;
    return std::nullopt;
}

std::optional<DereverbModel> dereverbModelFromName (std::string_view name)
{
    const auto sameLetters = [] (std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower ((unsigned char) a[i]) != std::tolower ((unsigned char) b[i]))
                return false;
        return true;
    };
    for (const auto model : kDereverbModels)
        if (sameLetters (name, getDereverbModelName (model)))
            return model;
    return std::nullopt;
}

std::string_view dereverbModelChoices()
{
    // Built once, on the first call; being static, it outlives the view returned.
    static const std::string choices = [] {
        std::string joined;
        for (const auto model : kDereverbModels)
        {
            if (! joined.empty())
                joined += '|';
            for (const char* c = getDereverbModelName (model); *c != 0; ++c)
                joined += (char) std::tolower ((unsigned char) *c);
        }
        return joined;
    }();
    return choices;
}

std::unique_ptr<pse::SNDereverbEngine> createEngine (DereverbModel model)
{
    switch (model)
    {
        case DereverbModel::Full: return std::make_unique<pse::SNFullDereverbEngine>();
        case DereverbModel::Lite: return std::make_unique<pse::SNLiteDereverbEngine>();
    }
    return std::make_unique<pse::SNFullDereverbEngine>();
}
