/*
 * Checks the parser that turns the text of a Python parameter list into a structured spec. Text
 * goes through parse, and the tests read back the ordered parameters with their kinds, defaults
 * and annotations, along with the return annotation and the placeholder count. Malformed text must
 * end in a ParseError instead of a partial spec.
 */
#include <gtest/gtest.h>

#include "runtime/param_list.hpp"

using qv::sig::Literal;
using qv::sig::ParamKind;
using qv::sig::parse;
using qv::sig::ParseError;

// The slash shapes the kinds but takes no entry, so eight comma-separated items give seven
// parameters. Parameter d may lack a default after c=1 because *args has made it keyword-only.
TEST(SignatureSpec, KindsInOrder) {
    auto spec = parse("a, /, b, c=1, *args, d, e='x', **kw");
    ASSERT_EQ(spec.params.size(), 7u);
    const ParamKind want[] = {ParamKind::PositionalOnly, ParamKind::PositionalOrKeyword, ParamKind::PositionalOrKeyword,
                              ParamKind::VarPositional,  ParamKind::KeywordOnly,         ParamKind::KeywordOnly,
                              ParamKind::VarKeyword};
    const char* names[] = {"a", "b", "c", "args", "d", "e", "kw"};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(spec.params[i].kind, want[i]) << i;
        EXPECT_EQ(spec.params[i].name, names[i]) << i;
    }
    EXPECT_FALSE(spec.params[4].default_value.has_value());
    EXPECT_EQ(spec.params[5].default_value->s, "x");
}

TEST(SignatureSpec, BareStarMakesKeywordOnly) {
    // The bare star leaves no entry either, so verbose sits at index 1.
    auto spec = parse("self, *, verbose=True");
    EXPECT_EQ(spec.params[1].kind, ParamKind::KeywordOnly);
    EXPECT_TRUE(spec.params[1].default_value->b);
}

TEST(SignatureSpec, LiteralDefaults) {
    auto spec = parse(
        "a=None, b=-3, c=2.5e-1, d=(8, 6), e=[1, 'two'], f={'k': (1,)}, g=(), h=(5), "
        "i=\"q\\\"uote\", j=123456789012345678901234567890, k=1_000, l=?, m=?");
    const auto& p = spec.params;
    EXPECT_EQ(p[0].default_value->kind, Literal::Kind::None);
    EXPECT_EQ(p[1].default_value->i, -3);
    EXPECT_DOUBLE_EQ(p[2].default_value->f, 0.25);
    EXPECT_EQ(p[3].default_value->kind, Literal::Kind::Tuple);
    EXPECT_EQ(p[3].default_value->items.size(), 2u);
    EXPECT_EQ(p[4].default_value->kind, Literal::Kind::List);
    EXPECT_EQ(p[4].default_value->items[1].s, "two");
    ASSERT_EQ(p[5].default_value->kind, Literal::Kind::Dict);
    // A dict keeps its keys and values alternating in one items list: the key at 0, its value at
    // 1.
    EXPECT_EQ(p[5].default_value->items[0].s, "k");
    EXPECT_EQ(p[5].default_value->items[1].kind, Literal::Kind::Tuple);
    EXPECT_EQ(p[5].default_value->items[1].items.size(), 1u);
    EXPECT_EQ(p[6].default_value->kind, Literal::Kind::Tuple);
    EXPECT_TRUE(p[6].default_value->items.empty());
    EXPECT_EQ(p[7].default_value->kind, Literal::Kind::Int);  // parenthesised, not a tuple
    EXPECT_EQ(p[8].default_value->s, "q\"uote");
    // Thirty digits do not fit in 64 bits, so the value is flagged and its digits are kept as text
    // in s.
    EXPECT_TRUE(p[9].default_value->big_int);
    EXPECT_EQ(p[9].default_value->s, "123456789012345678901234567890");
    EXPECT_EQ(p[10].default_value->i, 1000);
    // Question marks are numbered from 0 in order of appearance, and the spec holds their total.
    EXPECT_EQ(p[11].default_value->placeholder, 0);
    EXPECT_EQ(p[12].default_value->placeholder, 1);
    EXPECT_EQ(spec.placeholders, 2);
}

TEST(SignatureSpec, AnnotationsKeptAsText) {
    auto spec = parse("statuses: Sequence[DepStatus], *, verbose: bool = True, x: Dict[str, int]={} -> Optional[str]");
    EXPECT_EQ(*spec.params[0].annotation, "Sequence[DepStatus]");
    EXPECT_EQ(*spec.params[1].annotation, "bool");
    EXPECT_TRUE(spec.params[1].default_value->b);
    // The comma inside the brackets belongs to the annotation and does not end the parameter.
    EXPECT_EQ(*spec.params[2].annotation, "Dict[str, int]");
    EXPECT_EQ(*spec.return_annotation, "Optional[str]");
}

TEST(SignatureSpec, EmptyList) {
    auto spec = parse("");
    EXPECT_TRUE(spec.params.empty());
    EXPECT_EQ(*parse(" -> None").return_annotation, "None");
}

TEST(SignatureSpec, RejectsWhatPythonRejects) {
    // The cases cover order (a parameter without default after one with it), duplicate names or
    // markers, markers with nothing to act on, a default that is no literal, and unclosed or
    // trailing text.
    for (const char* bad : {"a=1, b", "a, a", "*, ", "*a, *b", "**kw, a", "a, /, /", "/", "a=nan", "a=(1, 2", "a=1 2",
                            "1a", "a: = 3", "a='open"}) {
        EXPECT_THROW(parse(bad), ParseError) << bad;
    }
}
