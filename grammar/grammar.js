/**
 * Nix data documents: one optional value built from attribute sets, lists,
 * strings, numbers, booleans and (dotted) identifiers.
 *
 * The reader identifies nodes by symbol number, so the order of the rules
 * below is load-bearing: tokens are numbered where they first appear and
 * non-terminals in rule order. Check the generated enum in src/parser.c
 * after any change (scripts/regen-grammar.sh).
 */

module.exports = grammar({
  name: 'nix',

  extras: $ => [/\s/, $.comment],

  rules: {
    // A document holds at most one value, but the reader enforces that:
    // refused here, every further top-level value sends the runtime into error
    // recovery that copies a growing error node, quadratic in the text.
    source_file: $ => repeat($._value),

    attrset: $ => seq('{', repeat($.binding), '}'),

    binding: $ => seq(
      field('path', $.attrpath),
      '=',
      field('value', $._value),
      ';',
    ),

    attrpath: $ => seq($._attr, repeat(seq('.', $._attr))),

    identifier: _ => /[a-zA-Z_][a-zA-Z0-9_'\-]*/,

    list: $ => seq('[', repeat($._value), ']'),

    // '"' must be numbered here, so this form stays inline; the indented
    // form lives in its own hidden rule further down for the same reason.
    string: $ => choice(seq('"', $._string_tail), $._indented_string),

    boolean: _ => choice('true', 'false'),

    // Nix has no negative literals: a list element `-1` is a syntax error
    // there, and its own files write `(-1)`. Both forms are read, the
    // parenthesised one with or without a space after the minus; it stays one
    // token so that no symbol number moves.
    integer: _ => token(choice(/-?[0-9]+/, /\(\s*-?\s*[0-9]+\s*\)/)),

    // Nix's float forms plus an exponent without a point (1e999), which Nix
    // itself rejects but which makes out-of-range literals reachable.
    float: _ => token(choice(
      /-?(([1-9][0-9]*\.[0-9]*|0?\.[0-9]+)([eE][+-]?[0-9]+)?|[0-9]+[eE][+-]?[0-9]+)/,
      /\(\s*-?\s*(([1-9][0-9]*\.[0-9]*|0?\.[0-9]+)([eE][+-]?[0-9]+)?|[0-9]+[eE][+-]?[0-9]+)\s*\)/,
    )),

    _indented_string: $ => seq("''", $._indented_string_tail),

    // Everything after the opening delimiter, escapes and the closing
    // delimiter included, is one token. A comment or whitespace may start at
    // the same byte; only a token that ends at the delimiter can beat them
    // there (by prec), since with a separate closing token the comment would
    // simply be the longer match. "${" is text: nothing is interpolated.
    _string_tail: _ => token.immediate(prec(1, /([^"\\]|\\(.|\n))*"/)),

    // A lone ' is text; ''' , ''$ and ''\x are escapes; any other '' ends
    // the string.
    _indented_string_tail: _ => token.immediate(prec(1,
      /([^']|'[^']|'''|''\$|''\\(.|\n))*''/,
    )),

    comment: _ => token(choice(
      /#.*/,
      /\/\*[^*]*\*+([^/*][^*]*\*+)*\//,
    )),

    _value: $ => choice(
      $.attrset,
      $.list,
      $.string,
      $.boolean,
      $.integer,
      $.float,
      $.identifier,
      $.select,
    ),

    // Attribute names may be quoted, but only with double quotes.
    _attr: $ => choice($.identifier, alias($._attr_string, $.string)),

    _attr_string: $ => seq('"', $._string_tail),

    // a.b.c in value position: never evaluated, read as null.
    select: $ => seq($.identifier, repeat1(seq('.', $._attr))),
  },
});
