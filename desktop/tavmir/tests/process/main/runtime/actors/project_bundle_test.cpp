// The bundle on disk (names, creation, opening) and the project templates, on real folders
// and real project databases.

#include <sys/stat.h>

#include <unistd.h>

#include "process/main/runtime/actors/project/templates.hpp"
#include "tavmir_test_support/child.hpp"
#include "project_support.hpp"
#include "tavmir_store/project.hpp"
#include "tavmir_store_persistence/project.hpp"
#include "util/directory.hpp"

namespace project_bundle_test {

using namespace project_test;

// Shared set-up for the tests that touch disk. Members are destroyed in reverse order, so the
// runtime goes before home does; keep home declared first.
struct Bundles : ::testing::Test {
  Home home;
  tavmir_async::Runtime rt = tavmir_async::Runtime::multi_thread({.workers = 2, .thread_name = "bundle-test"});
  tavmir_test_log::Capture log;

  // Blocks the test thread until the task ends. Whatever the task throws comes out of this call,
  // which the try blocks in the tests rely on.
  template <class T>
  T run(tavmir_async::Task<T> task) {
    return rt.block_on(std::move(task));
  }
  // Folds the outcome of creating or opening into one string, "ok" or the error's text, so a test
  // can compare it in a single line. Only the two bundle error types are caught; another exception
  // escapes and fails the test.
  std::string failure(tavmir_async::Task<project::ProjectHandle> task) {
    try {
      run(std::move(task));
      return "ok";
    } catch (const project::CreateBundleError& e) {
      return std::string(e.into_error().text());
    } catch (const project::OpenBundleError& e) {
      return std::string(e.into_error().text());
    }
  }
  // Keeps only messages logged under kPathTarget, in the order they were logged, so unrelated
  // records can't upset an exact comparison.
  std::vector<std::string> path_lines() {
    std::vector<std::string> out;
    for (const auto& line : log.records()) {
      if (line.target == kPathTarget) out.push_back(line.message);
    }
    return out;
  }
};

// Numbering starts at 2: with "Untitled" and "Untitled 2" taken, the third try gives "Untitled 3".
// Each refused name logs one line, in the order tried.
TEST_F(Bundles, TakenNamesAreSkippedAndLogged) {
  fs::create_directories(home.bundle("Untitled"));
  fs::create_directories(home.bundle("Untitled 2"));
  fs::path made = run(project::unique_project_bundle_path("Untitled"));
  EXPECT_EQ(made, home.bundle("Untitled 3"));
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(path_lines(), (std::vector<std::string>{
                              "Project file already exists, generating a new one: " +
                                  tavmir::util::directory::quoted(home.bundle("Untitled")),
                              "Project file already exists, generating a new one: " +
                                  tavmir::util::directory::quoted(home.bundle("Untitled 2")),
                          }));
}

TEST_F(Bundles, AHundredTakenNamesFailAndMakeNothing) {
  // A plain file takes a name as well as a folder does.
  fs::create_directories(home.projects());
  tavmir_test_support::write_file(home.bundle("N"), "x");
  // Together with the plain file "N", the 99 folders "N 2" to "N 100" use up a hundred names.
  for (int i = 2; i <= 100; ++i) fs::create_directories(home.bundle("N " + std::to_string(i)));
  // Taken after the set-up, so the comparison at the end shows that the failed call neither added
  // nor removed an entry.
  auto before = entries(home.projects());
  try {
    run(project::unique_project_bundle_path("N"));
    FAIL() << "made a bundle";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(std::string(e.text()), "Failed to generate a unique project path for: N");
  }
  EXPECT_EQ(entries(home.projects()), before);
}

TEST_F(Bundles, MissingProjectsFolderIsMadeWithItsParents) {
  EnvGuard env;
  // Neither "a" nor "b" exists yet, so the call has to make two parents before the projects folder
  // itself.
  env.set("HOME", (home.temp / "a" / "b").string());
  fs::path made = run(project::unique_project_bundle_path("x"));
  EXPECT_EQ(made, home.temp / "a" / "b" / "Tavmir Projects" / "x.tvprojbundle");
  EXPECT_TRUE(fs::is_directory(made));
}

TEST_F(Bundles, AProjectsFolderThatCannotBeMadeFailsWithItsPath) {
  // A plain file in the place of the home folder makes creation fail whatever the user's rights
  // are, so the test also holds when run as root.
  tavmir_test_support::write_file(home.temp / "file", "not a folder");
  EnvGuard env;
  env.set("HOME", (home.temp / "file").string());
  try {
    run(project::unique_project_bundle_path("x"));
    FAIL() << "made a bundle";
  } catch (const tavmir::Error& e) {
    EXPECT_EQ(std::string(e.text()),
              "Failed to create projects directory: " + tavmir::util::directory::quoted(home.temp / "file" /
                                                                                       "Tavmir Projects"));
    // The text names only the folder; the underlying reason has to survive among the causes.
    EXPECT_FALSE(e.causes().empty());
  }
}

TEST_F(Bundles, BaseNamesAreSanitisedAndEmptyOnesRefused) {
  // Slashes are dropped and dots kept, so "a/../b" becomes the single name "a..b" and can't climb
  // out of the projects folder.
  EXPECT_EQ(run(project::unique_project_bundle_path("a/../b")), home.bundle("a..b"));
  // Without their slashes, "/" is empty and "/.." is "..", so they are refused like the bare
  // forms. The error still quotes the name as it was passed in.
  for (std::string name : {"", "/", ".", "..", "/.."}) {
    try {
      run(project::unique_project_bundle_path(name));
      ADD_FAILURE() << "accepted " << name;
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(std::string(e.text()), "Failed to generate a unique project path for: " + name);
    }
  }
  EXPECT_EQ(entries(home.projects()), (std::vector<std::string>{"a..b.tvprojbundle"}));
}

TEST_F(Bundles, CreateKeepsAnExistingProjectAndMediasAndNeedsItsRoot) {
  fs::path root = home.temp / "root";
  // The medias folder and its file exist before the bundle does; creation must accept them and
  // leave the content alone.
  fs::create_directories(root / "medias");
  tavmir_test_support::write_file(root / "medias" / "a.mp4", "video");
  project::ProjectHandle handle = run(project::create_project_bundle(root));
  EXPECT_FALSE(handle.dirty);
  EXPECT_EQ(handle.project_file, root / "project.tvproj");
  EXPECT_EQ(handle.medias_dir, root / "medias");
  EXPECT_EQ(tavmir_test_support::read_file(root / "medias" / "a.mp4"), "video");

  auto before = entries(root);
  // The first call left project.tvproj in the root, and that makes the second one fail.
  EXPECT_EQ(failure(project::create_project_bundle(root)), "Project already exists");
  EXPECT_EQ(entries(root), before);

  EXPECT_EQ(failure(project::create_project_bundle(home.temp / "missing")),
            "Project root directory does not exist: " + tavmir::util::directory::quoted(home.temp / "missing"));
  EXPECT_FALSE(fs::exists(home.temp / "missing"));
}

TEST_F(Bundles, OpenTellsAMissingProjectFromAMalformedOne) {
  fs::path root = home.temp / "root";
  fs::create_directories(root);
  // A root without a project and a root that doesn't exist give the same answer; "malformed" is
  // kept for a project that is there but broken.
  EXPECT_EQ(failure(project::open_project_bundle(root)), "Project path does not exist");
  EXPECT_EQ(failure(project::open_project_bundle(home.temp / "missing")), "Project path does not exist");

  run(project::create_project_bundle(root));
  // fs::remove deletes a folder only when it is empty, which holds here because nothing was put in
  // medias.
  fs::remove(root / "medias");
  EXPECT_EQ(failure(project::open_project_bundle(root)),
            "Project file is malformed: Project medias directory does not exist: " +
                tavmir::util::directory::quoted(root / "medias"));

  fs::create_directories(root / "medias");
  // Putting back an empty folder is enough, so the failed open did no lasting harm to the
  // database.
  EXPECT_EQ(failure(project::open_project_bundle(root)), "ok");

  // Not a database at all: opening fails with the database's own error.
  fs::path text = home.temp / "text";
  fs::create_directories(text / "medias");
  tavmir_test_support::write_file(text / "project.tvproj", "hello, this is no database");
  // Checks only that it fails, since the wording belongs to the database.
  EXPECT_NE(failure(project::open_project_bundle(text)), "ok");

  // A pipe in the database's place is refused before anything opens it.
  fs::path pipe = home.temp / "pipe";
  fs::create_directories(pipe / "medias");
  // Opening a pipe for reading normally blocks until a writer appears, so a check made too late
  // could hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((pipe / "project.tvproj").c_str(), 0600), 0);
  EXPECT_EQ(failure(project::open_project_bundle(pipe)),
            "Project file is malformed: Project database is not a file: " +
                tavmir::util::directory::quoted(pipe / "project.tvproj"));
}

TEST_F(Bundles, LoadReadsWhatWasSaved) {
  fs::path root = home.temp / "root";
  fs::create_directories(root);
  CountingIds ids;
  tavmir_store::Project saved = project::build_project_from_template("empty", ids);
  // Differs from the template's "Untitled", so the loaded name must come from the saved data.
  saved.name = "Interview";
  project::ProjectHandle handle = run(project::create_project_bundle(root));
  run(tavmir_store_persistence::project::save(handle.database, saved));
  tavmir_store::Project loaded = run(project::load_project(handle));
  EXPECT_EQ(loaded.id, saved.id);
  EXPECT_EQ(loaded.name, "Interview");
  EXPECT_EQ(loaded.sources, saved.sources);
}

// Run only as the child of the test below: makes bundles "same" in its HOME and prints them.
TEST(BundleChild, DISABLED_MakesBundles) {
  auto rt = tavmir_async::Runtime::multi_thread({.workers = 1, .thread_name = "bundle-child"});
  // The "made " prefix lets the parent pick these lines out of the test runner's own output on
  // stdout.
  for (int i = 0; i < 20; ++i) std::printf("made %s\n", rt.block_on(project::unique_project_bundle_path("same")).c_str());
}

TEST_F(Bundles, TwoProcessesCreatingInTheSameSecondGetTwoFolders) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Both flags are needed: the filter selects the child test, but a DISABLED_ test is still
  // skipped without the first one.
  const std::vector<std::string> argv = {self, "--gtest_also_run_disabled_tests",
                                         "--gtest_filter=BundleChild.DISABLED_MakesBundles"};
  const tavmir_test_support::EnvChanges env = {{"HOME", home.temp.path().string()}};
  // Both children start before either is waited for, so their runs can overlap and compete for the
  // same names in one HOME.
  tavmir_test_support::Child first(argv, env);
  tavmir_test_support::Child second(argv, env);
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_EQ(a.exit_code, 0) << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.err;
  std::vector<std::string> made;
  for (const auto* out : {&a.out, &b.out}) {
    for (const auto& line : tavmir_test_support::lines_of(*out)) {
      if (line.starts_with("made ")) made.push_back(line.substr(5));
    }
  }
  // Two children with 20 bundles each. Forty names stay well under the hundred tries a base name
  // gets.
  ASSERT_EQ(made.size(), 40u);
  // std::unique compares neighbours only, so equal paths must be sorted together first. It returns
  // the end when there are no duplicates.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
  EXPECT_EQ(entries(home.projects()).size(), 40u);
}

TEST(ProjectTemplates, EmptyAndExampleGiveUntitledWithThreeSources) {
  // One generator serves every build, so a second project from the same template must share no id
  // with the first.
  CountingIds ids;
  for (std::string name : {"empty", "example"}) {
    tavmir_store::Project first = project::build_project_from_template(name, ids);
    tavmir_store::Project second = project::build_project_from_template(name, ids);
    EXPECT_EQ(first.name, "Untitled");
    EXPECT_TRUE(first.scenes.empty());
    EXPECT_NE(first.id, second.id);
    // These pointers lead into first.sources, so first must stay unchanged while they are in use.
    std::vector<const tavmir_store::ProjectSource*> sources;
    for (const auto& [id, source] : first.sources) {
      EXPECT_EQ(id, source.id);
      EXPECT_FALSE(second.sources.contains(id));
      EXPECT_TRUE(source.enabled);
      EXPECT_TRUE(source.preferred_source_affinities.empty());
      EXPECT_FALSE(source.preferred_source_configuration);
      EXPECT_FALSE(source.binded_source);
      sources.push_back(&source);
    }
    ASSERT_EQ(sources.size(), 3u);
    // Sorting by seq checks the order the template gives, whatever order the container iterates
    // in.
    std::sort(sources.begin(), sources.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
    EXPECT_EQ(sources[0]->name, "Camera");
    EXPECT_EQ(sources[1]->name, "Microphone");
    EXPECT_EQ(sources[2]->name, "Screen");
    EXPECT_EQ(sources[2]->kind, tavmir_store::SourceKind{tavmir_store::SourceKind::Screen{false}});
    EXPECT_EQ(first.playback.status, tavmir_store::PlaybackStatus::Paused);
  }
}

TEST(ProjectTemplates, OtherNamesFail) {
  CountingIds ids;
  // Names must match exactly: case, an empty name and a trailing space all count.
  for (std::string name : {"Empty", "", "EXAMPLE", "empty "}) {
    try {
      project::build_project_from_template(name, ids);
      ADD_FAILURE() << name;
    } catch (const tavmir::Error& e) {
      EXPECT_EQ(std::string(e.text()), "Unknown project template: " + name);
    }
  }
}

TEST(ProjectTemplates, BundleNamesAreLocalTime) {
  // The result depends on the time zone in force, so fixed_time() and kStamp have to agree under
  // that zone.
  EXPECT_EQ(project::local_bundle_name(fixed_time()), kStamp);
}

}  // namespace project_bundle_test
