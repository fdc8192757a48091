// Session reading: the input is the "instanceGraph" text of a settings file, and its root's
// "filterState" attribute stands for the file's oldest key. A custom mutator keeps the text
// well-formed XML and changes its elements, attributes and their order (bytes now and then), so
// that the runs go to the session's structure rather than to its syntax.
//
// Each input is read as the host reads it, before anything is built (readSavedSession), and held
// against what the text says: every instance that can be read is there, in order, with its
// model, channels and state; every node has an id of its own, and keeps its saved one when it
// is the first to claim it; one input and one output node; and a session that lost anything is
// not called whole (the host then keeps the file aside). Building the host per input, with a
// model decrypted and loaded per instance, held the target to a few inputs a second; the host's
// building from a read session is covered by its tests.

#include "SavedSession.h"
#include "SessionText.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate (std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace
{
using Kind = SavedSession::Kind;

void check (bool condition)
{
    if (! condition)
        std::abort();
}

/** What one readable instance of the text must come back as; a lost state may come back as anything. */
struct ExpectedInstance
{
    DereverbModel model;
    int input, output;
    std::optional<juce::MemoryBlock> state; // empty optional: lost
};

/** A state text as the session holds it: nullopt when it is there and cannot be used. */
std::optional<juce::MemoryBlock> expectedState (const juce::String& text)
{
    if (text.trim().isEmpty())
        return juce::MemoryBlock();
    auto block = decodeState (text);
    if (block.getSize() < 5)
        return std::nullopt;
    return block;
}

void checkInstance (const SavedSession::Node& node, const ExpectedInstance& expected)
{
    check (node.kind == Kind::instance);
    check (node.model == expected.model);
    check (node.inputChannel == expected.input && node.outputChannel == expected.output);
    if (expected.state.has_value())
        check (node.state == *expected.state);
}

void checkSession (const juce::String& text)
{
    const auto document = juce::parseXML (text);
    const auto filterState = document != nullptr ? document->getStringAttribute ("filterState") : juce::String();
    const auto session = readSavedSession (text, filterState);

    // Ids: set, and each its own; one input node, one output node, at least one instance.
    std::set<juce::uint32> ids;
    int inputs = 0, outputs = 0;
    for (const auto& node : session.nodes)
    {
        check (node.uid != 0 && ids.insert (node.uid).second);
        inputs += node.kind == Kind::audioInput ? 1 : 0;
        outputs += node.kind == Kind::audioOutput ? 1 : 0;
    }
    check (inputs == 1 && outputs == 1 && session.numInstances() >= 1);

    std::vector<const SavedSession::Node*> instances;
    for (const auto& node : session.nodes)
        if (node.kind == Kind::instance)
            instances.push_back (&node);

    std::vector<ExpectedInstance> expected;
    bool lost = text.trim().isNotEmpty() && document == nullptr;
    bool graph = false, oldList = false, hasInput = false, hasOutput = false;

    if (document != nullptr && document->hasTagName ("FILTERGRAPH"))
    {
        // Saved ids first come first served, of the nodes that are built.
        std::set<juce::uint32> claimed;
        std::vector<juce::uint32> keptIds;
        for (auto* filter : document->getChildWithTagNameIterator ("FILTER"))
        {
            const auto type = filter->getStringAttribute ("type");
            const auto uid = readUid (filter->getStringAttribute ("uid"));
            bool built = false;
            if (type == "sonolve")
            {
                std::optional<juce::MemoryBlock> state = juce::MemoryBlock();
                if (auto* element = filter->getChildByName ("STATE"))
                    state = expectedState (element->getAllSubText());
                lost = lost || ! state.has_value();
                expected.push_back ({ filter->getIntAttribute ("model") == 1 ? DereverbModel::Lite : DereverbModel::Full,
                                      juce::jmax (0, filter->getIntAttribute ("input")), juce::jmax (0, filter->getIntAttribute ("output")), state });
                built = true;
            }
            else if (type == "audioInput" || type == "audioOutput")
            {
                auto& seen = type == "audioInput" ? hasInput : hasOutput;
                built = ! seen;
                seen = true;
            }
            else
            {
                lost = true;
            }
            if (built && uid.has_value() && claimed.insert (*uid).second)
                keptIds.push_back (*uid);
        }

        graph = ! expected.empty() || (hasInput && hasOutput);
        if (graph)
        {
            for (const auto uid : keptIds)
                check (ids.count (uid) == 1);
            check (session.currentFormat == ! expected.empty());
            if (expected.empty())
                expected.push_back ({ DereverbModel::Full, 0, 0, juce::MemoryBlock() });
        }
        else
        {
            expected.clear();
        }
    }
    else if (document != nullptr && document->hasTagName ("SonolveInstances"))
    {
        for (auto* instance : document->getChildWithTagNameIterator ("Instance"))
        {
            const auto state = expectedState (instance->getStringAttribute ("state"));
            lost = lost || ! state.has_value();
            expected.push_back ({ DereverbModel::Full, juce::jmax (0, instance->getIntAttribute ("input")),
                                  juce::jmax (0, instance->getIntAttribute ("output")), state });
        }
        oldList = ! expected.empty();
        check (! session.currentFormat);
    }
    else if (document != nullptr)
    {
        lost = true; // no session we know
    }

    if (! graph && ! oldList)
    {
        // The oldest key: one instance, its state or the defaults.
        const auto state = expectedState (filterState);
        lost = lost || ! state.has_value();
        expected = { { DereverbModel::Full, 0, 0, state } };
        check (! session.currentFormat);
    }

    // Every instance that can be read, in order; a state that was lost is said to be.
    check (instances.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        checkInstance (*instances[i], expected[i]);
    check (session.whole == ! lost);
}

//==============================================================================================
// The mutator: what a session is made of, and how it gets damaged.

const char* const tagNames[] = { "FILTER", "FILTER", "FILTER", "CONNECTION", "STATE", "FILTERGRAPH", "SonolveInstances", "Instance", "filter", "X" };
const char* const attributeNames[] = { "uid", "uid", "type", "type", "model", "input", "output", "state", "filterState", "version",
                                       "srcFilter", "srcChannel", "dstFilter", "dstChannel" };
const char* const types[] = { "audioInput", "audioOutput", "sonolve", "sonolve", "Sonolve", "", "other" };
const char* const numbers[] = { "0", "1", "2", "3", "4", "7", "-1", "-2", "4294967295", "4294967294", "4294967296",
                                "2147483648", "-2147483648", "x", " 5 ", "1e3", "" };
const char* const states[] = { "9.A....7S.....", "9..zLyL8C.....", "9.A....7S....A", "5.A....7", "8.A....7S....", "0.", "-5.A",
                               "4000000000.A", "+9.AAAAAAAAAAAA", "9.", "" };

template <typename Array>
const char* pick (const Array& array, std::minstd_rand& rng)
{
    return array[rng() % std::size (array)];
}

/** Every element of the tree (no text nodes), the root first. */
void collect (juce::XmlElement& element, std::vector<juce::XmlElement*>& into)
{
    into.push_back (&element);
    for (auto* child : element.getChildIterator())
        if (! child->isTextElement())
            collect (*child, into);
}

/** An existing id now and then, so that clashes turn up. */
juce::String someValue (const juce::String& name, const std::vector<juce::XmlElement*>& elements, std::minstd_rand& rng)
{
    if (name == "type")
        return pick (types, rng);
    if (name == "state" || name == "filterState")
        return pick (states, rng);
    if ((name == "uid" || name == "srcFilter" || name == "dstFilter") && rng() % 2 == 0)
        return elements[rng() % elements.size()]->getStringAttribute ("uid", "1");
    return pick (numbers, rng);
}

std::unique_ptr<juce::XmlElement> newFilter (std::minstd_rand& rng)
{
    auto filter = std::make_unique<juce::XmlElement> ("FILTER");
    if (rng() % 4 != 0)
        filter->setAttribute ("uid", pick (numbers, rng));
    filter->setAttribute ("type", pick (types, rng));
    if (rng() % 2 == 0)
    {
        filter->setAttribute ("model", rng() % 3 == 0 ? "2" : juce::String ((int) (rng() % 2)));
        filter->setAttribute ("input", (int) (rng() % 4));
        filter->setAttribute ("output", (int) (rng() % 4));
        if (rng() % 2 == 0)
            filter->createNewChildElement ("STATE")->addTextElement (pick (states, rng));
    }
    return filter;
}

/** A sound session of either format, for a start and when an input does not parse. */
std::unique_ptr<juce::XmlElement> newSession (std::minstd_rand& rng)
{
    if (rng() % 5 == 0)
    {
        auto list = std::make_unique<juce::XmlElement> ("SonolveInstances");
        for (int i = (int) (rng() % 3); i >= 0; --i)
        {
            auto* instance = list->createNewChildElement ("Instance");
            instance->setAttribute ("state", pick (states, rng));
            instance->setAttribute ("input", (int) (rng() % 4));
            instance->setAttribute ("output", (int) (rng() % 4));
        }
        return list;
    }

    auto graph = std::make_unique<juce::XmlElement> ("FILTERGRAPH");
    graph->setAttribute ("version", 2);
    int uid = 1;
    for (const char* type : { "audioInput", "audioOutput" })
    {
        auto* io = graph->createNewChildElement ("FILTER");
        io->setAttribute ("uid", uid++);
        io->setAttribute ("type", type);
    }
    for (int i = (int) (rng() % 3); i >= 0; --i)
    {
        auto filter = newFilter (rng);
        filter->setAttribute ("uid", uid++);
        filter->setAttribute ("type", "sonolve");
        graph->addChildElement (filter.release());
    }
    return graph;
}

void mutateOnce (juce::XmlElement& root, std::minstd_rand& rng)
{
    std::vector<juce::XmlElement*> elements;
    collect (root, elements);
    auto& element = *elements[rng() % elements.size()];
    const int children = element.getNumChildElements();
    auto* child = children > 0 ? element.getChildElement ((int) (rng() % (unsigned) children)) : nullptr;

    switch (rng() % 11)
    {
        case 0: // drop an attribute
            if (element.getNumAttributes() > 0)
                element.removeAttribute (element.getAttributeName ((int) (rng() % (unsigned) element.getNumAttributes())));
            break;
        case 1:
        case 2: // set one, often to what another node has
        {
            const juce::String name = pick (attributeNames, rng);
            element.setAttribute (name, someValue (name, elements, rng));
            break;
        }
        case 3: // drop a child
            if (child != nullptr && elements.size() > 1)
                element.removeChildElement (child, true);
            break;
        case 4: // copy a child, to another place
            if (child != nullptr && children < 64)
                element.insertChildElement (new juce::XmlElement (*child), (int) (rng() % (unsigned) (children + 1)));
            break;
        case 5: // move a child
            if (child != nullptr)
            {
                element.removeChildElement (child, false);
                element.insertChildElement (child, (int) (rng() % (unsigned) children));
            }
            break;
        case 6: // move an attribute to the end (attribute order)
            if (element.getNumAttributes() > 0)
            {
                const auto name = element.getAttributeName ((int) (rng() % (unsigned) element.getNumAttributes()));
                const auto value = element.getStringAttribute (name);
                element.removeAttribute (name);
                element.setAttribute (name, value);
            }
            break;
        case 7: // rename
            element.setTagName (pick (tagNames, rng));
            break;
        case 8: // a new node
            if (children < 64)
                element.insertChildElement (newFilter (rng).release(), (int) (rng() % (unsigned) (children + 1)));
            break;
        case 9: // a state's text
        {
            auto* target = child != nullptr && child->hasTagName ("STATE") ? child : element.getChildByName ("STATE");
            if (target == nullptr)
                target = element.createNewChildElement ("STATE");
            target->deleteAllTextElements();
            target->addTextElement (pick (states, rng));
            break;
        }
        default: // an attribute's bytes
            if (element.getNumAttributes() > 0)
            {
                const auto name = element.getAttributeName ((int) (rng() % (unsigned) element.getNumAttributes()));
                char bytes[64] {};
                const auto value = element.getStringAttribute (name).toStdString().substr (0, 32);
                std::memcpy (bytes, value.data(), value.size());
                const auto length = LLVMFuzzerMutate (reinterpret_cast<std::uint8_t*> (bytes), value.size(), 32);
                if (isWellFormedText (bytes, length))
                    element.setAttribute (name, juce::String::fromUTF8 (bytes, (int) length));
            }
            break;
    }
}

std::unique_ptr<juce::XmlElement> parseInput (const std::uint8_t* data, std::size_t size)
{
    if (! isWellFormedText (data, size))
        return nullptr;
    return juce::parseXML (juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size));
}

std::size_t write (const juce::XmlElement& document, std::uint8_t* data, std::size_t maxSize, std::minstd_rand& rng)
{
    // Not singleLine(): JUCE then writes a null line end after a text node that has elements
    // after it, and reads through it. The program writes no such document on one line.
    auto format = juce::XmlElement::TextFormat();
    if (rng() % 2 == 0)
        format = format.withoutHeader();
    const auto text = document.toString (format);
    const auto length = text.getNumBytesAsUTF8();
    if (length > maxSize)
        return 0;
    std::memcpy (data, text.toRawUTF8(), length);
    return length;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // A settings file is text: the program sets aside any that is not UTF-8 without zero bytes
    // before JUCE, whose conversion expects valid sequences, reads it.
    if (size > 4096 || ! isWellFormedText (data, size))
        return -1;

    checkSession (juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size));
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator (std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned int seed)
{
    std::minstd_rand rng (seed);

    // Broken text turns up too, but rarely: the reader's interest is in what parses.
    if (rng() % 16 == 0)
        return LLVMFuzzerMutate (data, size, maxSize);

    auto document = parseInput (data, size);
    if (document == nullptr)
        document = newSession (rng);

    for (int steps = 1 + (int) (rng() % 4); steps > 0; --steps)
        mutateOnce (*document, rng);

    const auto length = write (*document, data, maxSize, rng);
    return length > 0 ? length : LLVMFuzzerMutate (data, size, maxSize);
}

extern "C" std::size_t LLVMFuzzerCustomCrossOver (const std::uint8_t* data1, std::size_t size1, const std::uint8_t* data2,
                                                  std::size_t size2, std::uint8_t* out, std::size_t maxOutSize, unsigned int seed)
{
    // A node of one session into the other.
    std::minstd_rand rng (seed);
    auto first = parseInput (data1, size1);
    const auto second = parseInput (data2, size2);
    if (first == nullptr || second == nullptr || second->getNumChildElements() == 0)
        return 0;

    const auto* donor = second->getChildElement ((int) (rng() % (unsigned) second->getNumChildElements()));
    first->insertChildElement (new juce::XmlElement (*donor), (int) (rng() % (unsigned) (first->getNumChildElements() + 1)));
    return write (*first, out, maxOutSize, rng);
}
