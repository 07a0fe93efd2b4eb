"""The model schema (.tvs) toolkit: lexer, parser, AST, resolver and emitters."""
