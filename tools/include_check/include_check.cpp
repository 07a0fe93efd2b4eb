// A clang plugin that fails a compile when a file of ours uses a declaration or a macro that
// none of the files it includes, directly or through others, declares.
//
// In a unity unit the sources follow one another, and a precompiled header comes before all
// of them: a source that forgot an include still compiles there, on what an earlier source
// or the precompiled header brought, and fails when it is compiled alone. Compiling every
// source alone to find out costs more than the whole build; this check runs inside the
// build's own compiles instead. It records which file includes which (every #include, also
// one skipped because the header was read before), and at the end of the unit looks at
// every name that a file outside the system headers spells: the declaration (any of its
// declarations), or the macro definition, must lie in that file or in what it includes.
// A precompiled header's include graph is written beside it when it is made, and read by
// the compiles that use it.
//
// What it looks at: names of variables, functions, enumerators, types, templates, concepts
// and namespace aliases, members, constructors, the declarations a using-declaration names,
// and macros; a type held or returned by value needs its definition. What it does not see:
// names that depend on a template argument, the functions a range-based for calls, and
// a using-directive in one source that another relies on.

#include <clang/AST/ASTConsumer.h>
#include <clang/AST/ASTContext.h>
#include <clang/AST/DeclTemplate.h>
#include <clang/AST/ExprConcepts.h>
#include <clang/AST/RecursiveASTVisitor.h>
#include <clang/Basic/FileManager.h>
#include <clang/Basic/SourceManager.h>
#include <clang/Basic/Version.h>
#include <clang/Frontend/CompilerInstance.h>
#include <clang/Frontend/FrontendPluginRegistry.h>
#include <clang/Lex/MacroInfo.h>
#include <clang/Lex/PPCallbacks.h>
#include <clang/Lex/Preprocessor.h>
#include <clang/Lex/PreprocessorOptions.h>
#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/DenseSet.h>
#include <llvm/ADT/SmallVector.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/raw_ostream.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace clang;

namespace {

// The parameters of PPCallbacks::InclusionDirective after the relative path: from clang 19 on
// a suggested module and whether it was imported, before it the imported module.
#if CLANG_VERSION_MAJOR >= 19
#define TAVMIR_INCLUDED_MODULE const Module*, bool
#else
#define TAVMIR_INCLUDED_MODULE const Module*
#endif

// The keywords of an elaborated type: a scoped enumeration from clang 18 on.
#if CLANG_VERSION_MAJOR >= 18
constexpr ElaboratedTypeKeyword kDeclaringKeywords[] = {ElaboratedTypeKeyword::Struct, ElaboratedTypeKeyword::Class,
                                                        ElaboratedTypeKeyword::Union, ElaboratedTypeKeyword::Enum,
                                                        ElaboratedTypeKeyword::Interface};
#else
constexpr ElaboratedTypeKeyword kDeclaringKeywords[] = {ETK_Struct, ETK_Class, ETK_Union, ETK_Enum, ETK_Interface};
#endif

// Which file includes which, and what each file sees: itself and all it includes.
class IncludeGraph {
 public:
  void add(const FileEntry* from, const FileEntry* to) {
    if (from != nullptr && to != nullptr && from != to) edges_[from].push_back(to);
  }

  bool sees(const FileEntry* file, const FileEntry* declared) {
    if (file == declared) return true;
    return closure(file).contains(declared);
  }

  // "includer\tincluded" lines, for the compiles that use a precompiled header.
  void write(llvm::raw_ostream& out) const {
    for (const auto& [from, tos] : edges_) {
      for (const FileEntry* to : tos) out << from->tryGetRealPathName() << '\t' << to->tryGetRealPathName() << '\n';
    }
  }

  void read(llvm::StringRef text, FileManager& files) {
    llvm::SmallVector<llvm::StringRef, 0> lines;
    text.split(lines, '\n', -1, false);
    for (llvm::StringRef line : lines) {
      auto [from, to] = line.split('\t');
      auto a = files.getOptionalFileRef(from);
      auto b = files.getOptionalFileRef(to);
      if (a && b) add(&a->getFileEntry(), &b->getFileEntry());
    }
  }

 private:
  const llvm::DenseSet<const FileEntry*>& closure(const FileEntry* file) {
    auto found = closures_.find(file);
    if (found != closures_.end()) return *found->second;
    auto seen = std::make_unique<llvm::DenseSet<const FileEntry*>>();
    std::vector<const FileEntry*> stack{file};
    seen->insert(file);
    while (!stack.empty()) {
      const FileEntry* f = stack.back();
      stack.pop_back();
      auto out = edges_.find(f);
      if (out == edges_.end()) continue;
      for (const FileEntry* to : out->second) {
        if (seen->insert(to).second) stack.push_back(to);
      }
    }
    return *closures_.try_emplace(file, std::move(seen)).first->second;
  }

  llvm::DenseMap<const FileEntry*, llvm::SmallVector<const FileEntry*, 4>> edges_;
  llvm::DenseMap<const FileEntry*, std::unique_ptr<llvm::DenseSet<const FileEntry*>>> closures_;
};

struct MacroUse {
  SourceLocation at;
  const FileEntry* defined_in;
  std::string name;
};

class Checker;

class IncludeRecorder : public PPCallbacks {
 public:
  IncludeRecorder(Checker& checker) : checker_(checker) {}

  void InclusionDirective(SourceLocation hash, const Token&, StringRef, bool, CharSourceRange,
                          OptionalFileEntryRef file, StringRef, StringRef, TAVMIR_INCLUDED_MODULE,
                          SrcMgr::CharacteristicKind) override;
  void MacroExpands(const Token& name, const MacroDefinition& definition, SourceRange,
                    const MacroArgs*) override;

 private:
  Checker& checker_;
};

class Checker : public ASTConsumer, public RecursiveASTVisitor<Checker> {
 public:
  Checker(CompilerInstance& ci) : ci_(ci), sm_(ci.getSourceManager()) {
    const std::string& pch = ci.getPreprocessorOpts().ImplicitPCHInclude;
    if (!pch.empty()) {
      if (auto text = llvm::MemoryBuffer::getFile(pch + ".includes")) {
        graph_.read((*text)->getBuffer(), ci.getFileManager());
      }
    }
    error_ = ci.getDiagnostics().getCustomDiagID(
        DiagnosticsEngine::Error, "%0 '%1' is declared in %2, which this file does not include");
  }

  // -- the preprocessor's part ------------------------------------------------------------

  void included(SourceLocation hash, const FileEntry* file) { graph_.add(file_of(hash), file); }

  void expanded(const Token& name, const MacroInfo* macro) {
    if (macro == nullptr || macro->isBuiltinMacro()) return;
    SourceLocation at = sm_.getExpansionLoc(name.getLocation());
    if (!ours(at)) return;
    const FileEntry* defined = file_of(macro->getDefinitionLoc());
    if (defined == nullptr || defined == file_of(at)) return;
    macros_.push_back({at, defined, name.getIdentifierInfo()->getName().str()});
  }

  // -- the unit ---------------------------------------------------------------------------

  void HandleTranslationUnit(ASTContext& context) override {
    if (ci_.getFrontendOpts().ProgramAction == frontend::GeneratePCH) {
      std::error_code error;
      llvm::raw_fd_ostream out(ci_.getFrontendOpts().OutputFile + ".includes", error);
      if (!error) graph_.write(out);
    }
    for (const MacroUse& use : macros_) {
      if (!graph_.sees(file_of(use.at), use.defined_in)) report(use.at, "macro", use.name, use.defined_in);
    }
    // Only what this compile parsed: a precompiled header's declarations were checked when
    // it was made, and loading them all would cost what the header saves.
    for (Decl* d : context.getTranslationUnitDecl()->noload_decls()) {
      if (d->isFromASTFile() || !ours(d->getLocation())) continue;
      TraverseDecl(d);
    }
  }

  // -- the references ---------------------------------------------------------------------

  bool shouldVisitTemplateInstantiations() const { return false; }
  bool shouldVisitImplicitCode() const { return false; }

  bool TraverseDecl(Decl* d) {
    if (d != nullptr && !isa<TranslationUnitDecl>(d) && d->getLocation().isValid() && !ours(d->getLocation())) {
      return true;
    }
    // Inside a template a type needs its definition only where it is instantiated.
    const auto* context = dyn_cast_or_null<DeclContext>(d);
    bool dependent = context != nullptr && context->isDependentContext();
    dependent_ += dependent;
    bool go_on = RecursiveASTVisitor::TraverseDecl(d);
    dependent_ -= dependent;
    return go_on;
  }

  // `struct X*` declares X where no X is declared yet: it needs no include.
  bool TraverseElaboratedTypeLoc(ElaboratedTypeLoc tl) {
    ElaboratedTypeKeyword keyword = tl.getTypePtr()->getKeyword();
    if (std::find(std::begin(kDeclaringKeywords), std::end(kDeclaringKeywords), keyword) !=
        std::end(kDeclaringKeywords)) {
      return TraverseNestedNameSpecifierLoc(tl.getQualifierLoc());
    }
    return RecursiveASTVisitor::TraverseElaboratedTypeLoc(tl);
  }

  bool VisitDeclRefExpr(DeclRefExpr* e) {
    check(e->getLocation(), e->getFoundDecl());
    return true;
  }

  bool VisitMemberExpr(MemberExpr* e) {
    if (!e->isImplicitAccess()) check(e->getMemberLoc(), e->getFoundDecl().getDecl());
    return true;
  }

  bool VisitCXXConstructExpr(CXXConstructExpr* e) {
    if (e->getParenOrBraceRange().isValid()) check(e->getLocation(), e->getConstructor());
    return true;
  }

  bool VisitCallExpr(CallExpr* e) {
    if (e->isPRValue()) needs_definition(e->getBeginLoc(), e->getType());
    return true;
  }

  bool VisitVarDecl(VarDecl* d) {
    if (!isa<ParmVarDecl>(d) && d->isThisDeclarationADefinition() != VarDecl::DeclarationOnly) {
      needs_definition(d->getLocation(), d->getType());
    }
    return true;
  }

  bool VisitFieldDecl(FieldDecl* d) {
    needs_definition(d->getLocation(), d->getType());
    return true;
  }

  bool VisitUsingDecl(UsingDecl* d) {
    for (UsingShadowDecl* shadow : d->shadows()) check(d->getLocation(), shadow->getTargetDecl());
    return true;
  }

  bool VisitConceptSpecializationExpr(ConceptSpecializationExpr* e) {
    check(e->getConceptNameLoc(), e->getNamedConcept());
    return true;
  }

  bool VisitTagTypeLoc(TagTypeLoc tl) {
    check(tl.getNameLoc(), tl.getDecl());
    return true;
  }

  bool VisitTypedefTypeLoc(TypedefTypeLoc tl) {
    // C's `typedef struct X X;` declares both: where a file declares only `struct X;`, X names
    // that, and where it includes the typedef, the typedef declares the struct too.
    const TypedefNameDecl* alias = tl.getTypedefNameDecl();
    const auto* tag = alias->getUnderlyingType()->getAsTagDecl();
    if (tag != nullptr && tag->getName() == alias->getName()) {
      SourceLocation at = tl.getNameLoc();
      const FileEntry* declared = file_of(alias->getLocation());
      if (ours(at) && declared != nullptr && graph_.sees(file_of(at), declared)) return true;
      check(at, tag);
      return true;
    }
    check(tl.getNameLoc(), alias);
    return true;
  }

  bool VisitUsingTypeLoc(UsingTypeLoc tl) {
    check(tl.getNameLoc(), tl.getFoundDecl());
    return true;
  }

  bool VisitTemplateSpecializationTypeLoc(TemplateSpecializationTypeLoc tl) {
    check(tl.getTemplateNameLoc(), tl.getTypePtr()->getTemplateName().getAsTemplateDecl());
    return true;
  }

  bool VisitDeducedTemplateSpecializationTypeLoc(DeducedTemplateSpecializationTypeLoc tl) {
    check(tl.getTemplateNameLoc(), tl.getTypePtr()->getTemplateName().getAsTemplateDecl());
    return true;
  }

  bool TraverseNestedNameSpecifierLoc(NestedNameSpecifierLoc nns) {
    for (NestedNameSpecifierLoc q = nns; q; q = q.getPrefix()) {
      if (q.getNestedNameSpecifier()->getKind() == NestedNameSpecifier::NamespaceAlias) {
        check(q.getLocalBeginLoc(), q.getNestedNameSpecifier()->getAsNamespaceAlias());
      }
    }
    return RecursiveASTVisitor::TraverseNestedNameSpecifierLoc(nns);
  }

 private:
  const FileEntry* file_of(SourceLocation at) const {
    if (at.isInvalid()) return nullptr;
    return sm_.getFileEntryForID(sm_.getFileID(sm_.getExpansionLoc(at)));
  }

  bool ours(SourceLocation at) const {
    if (at.isInvalid()) return false;
    SourceLocation where = sm_.getExpansionLoc(at);
    return !sm_.isInSystemHeader(where) && file_of(where) != nullptr &&
           sm_.getFileID(where) != sm_.getMainFileID();
  }

  // The use of `d` at `at`: one of its declarations must lie in what that file sees.
  void check(SourceLocation at, const NamedDecl* d) {
    if (d == nullptr || at.isInvalid() || d->isImplicit() || d->getDeclContext()->isFunctionOrMethod() ||
        isa<TemplateTypeParmDecl, NonTypeTemplateParmDecl, TemplateTemplateParmDecl>(d)) {
      return;
    }
    if (!ours(at)) return;
    // The C library declares types such as pid_t in several headers, each behind a guard
    // macro: only the first one read holds the declaration, another file's include of one of
    // the others finds it all the same.
    if (const auto* alias = dyn_cast<TypedefNameDecl>(d)) {
      QualType underlying = alias->getUnderlyingType().getCanonicalType();
      if (sm_.isInSystemHeader(d->getLocation()) && (underlying->isBuiltinType() || underlying->isPointerType())) {
        return;
      }
    }
    const FileEntry* file = file_of(at);
    for (const Decl* r : d->redecls()) {
      const FileEntry* declared = file_of(r->getLocation());
      if (declared == nullptr || graph_.sees(file, declared)) return;
    }
    // Named by its first declaration (a header, rather than the source that defines it).
    const FileEntry* first = file_of(d->getCanonicalDecl()->getLocation());
    if (reported_.insert({file, d->getCanonicalDecl()}).second) {
      report(at, kind(d), d->getQualifiedNameAsString(), first);
    }
  }

  // A value of a class type: that class's definition must lie in what the file sees.
  void needs_definition(SourceLocation at, QualType type) {
    if (dependent_ > 0 || type.isNull() || !ours(at)) return;
    const auto* record = type->getAsCXXRecordDecl();
    if (record == nullptr || record->isImplicit() || record->isLambda()) return;
    const CXXRecordDecl* definition = record->getDefinition();
    if (definition == nullptr) return;
    if (const auto* specialization = dyn_cast<ClassTemplateSpecializationDecl>(definition)) {
      if (specialization->getSpecializationKind() == TSK_ImplicitInstantiation) {
        definition = specialization->getSpecializedTemplate()->getTemplatedDecl()->getDefinition();
        if (definition == nullptr) return;
      }
    }
    const FileEntry* file = file_of(at);
    const FileEntry* declared = file_of(definition->getLocation());
    if (declared == nullptr || graph_.sees(file, declared)) return;
    if (reported_.insert({file, definition->getCanonicalDecl()}).second) {
      report(at, "the definition of", definition->getQualifiedNameAsString(), declared);
    }
  }

  static const char* kind(const NamedDecl* d) {
    if (isa<TypeDecl>(d) || isa<ClassTemplateDecl, TypeAliasTemplateDecl>(d)) return "type";
    if (isa<FunctionDecl, FunctionTemplateDecl>(d)) return "function";
    if (isa<NamespaceAliasDecl>(d)) return "namespace alias";
    if (isa<UsingShadowDecl>(d)) return "using-declaration of";
    return "name";
  }

  void report(SourceLocation at, const char* what, const std::string& name, const FileEntry* declared) {
    ci_.getDiagnostics().Report(at, error_) << what << name << std::string(declared->tryGetRealPathName());
  }

  CompilerInstance& ci_;
  SourceManager& sm_;
  IncludeGraph graph_;
  std::vector<MacroUse> macros_;
  llvm::DenseSet<std::pair<const FileEntry*, const Decl*>> reported_;
  unsigned error_ = 0;
  int dependent_ = 0;
};

void IncludeRecorder::InclusionDirective(SourceLocation hash, const Token&, StringRef, bool, CharSourceRange,
                                         OptionalFileEntryRef file, StringRef, StringRef, TAVMIR_INCLUDED_MODULE,
                                         SrcMgr::CharacteristicKind) {
  if (file) checker_.included(hash, &file->getFileEntry());
}

void IncludeRecorder::MacroExpands(const Token& name, const MacroDefinition& definition, SourceRange,
                                   const MacroArgs*) {
  checker_.expanded(name, definition.getMacroInfo());
}

class IncludeCheckAction : public PluginASTAction {
 protected:
  std::unique_ptr<ASTConsumer> CreateASTConsumer(CompilerInstance& ci, llvm::StringRef) override {
    auto checker = std::make_unique<Checker>(ci);
    ci.getPreprocessor().addPPCallbacks(std::make_unique<IncludeRecorder>(*checker));
    return checker;
  }

  bool ParseArgs(const CompilerInstance&, const std::vector<std::string>&) override { return true; }

  ActionType getActionType() override { return AddBeforeMainAction; }
};

}  // namespace

static FrontendPluginRegistry::Add<IncludeCheckAction> registration("tavmir-include-check",
                                                                    "uses only what the file includes");
