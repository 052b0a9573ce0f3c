import pytest

import tarnvelde
import tarnvelde._tarnvelde as m

# Every name the module registers, in registration order.
REGISTRATION_ORDER = [
    "DMatrix", "Params", "Booster", "CompactModel", "Distributions", "GpuModel",
    "SplitConformal", "ConformalizedQuantile", "OnlineModel", "OnlineParams",
    "BoulevardInference", "honest_refit", "TermShape", "EbmInference",
    "shape_functions", "DiffusionParams", "DiffusionModel", "ForestParams",
    "ForestModel", "OrderedTargetEncoder", "FittedTargetEncoder", "train",
    "train_with_budget", "cv", "cv_refit", "k_fold", "forward_chaining",
    "purged_forward", "samples_mean", "samples_quantiles", "samples_crps",
]


def test_exceptions_import_and_hierarchy():
    from tarnvelde._exceptions import (
        IncompatibleModelError,
        InvalidDataError,
        ModelFormatError,
        TarnveldeError,
    )

    for cls in (ModelFormatError, InvalidDataError, IncompatibleModelError):
        assert issubclass(cls, TarnveldeError)
        assert str(cls("message")) == "message"
    assert issubclass(TarnveldeError, Exception)


def test_import_surface(py):
    # A fresh interpreter without the test hooks: what a user sees.
    r = py(
        """
        import os, sys
        before = len(os.listdir('/proc/self/task'))
        import tarnvelde._tarnvelde as m
        after = len(os.listdir('/proc/self/task'))
        public = sorted(n for n in vars(m) if not n.startswith('__'))
        print(before == after)
        print('numpy' in sys.modules)
        print(repr(m.__doc__))
        print(hasattr(m, 'after_fork'))
        print(m.__all__)
        print(public == sorted(m.__all__))
        """,
        hooks=False,
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:4] == ["True", "False", "''", "False"]
    # The module is complete: all 31 names, in order.
    assert eval(lines[4]) == REGISTRATION_ORDER
    assert lines[5] == "True"


def test_all_follows_registration_order():
    assert m.__all__ == REGISTRATION_ORDER
    for name in m.__all__:
        assert getattr(m, name).__name__ == name
    assert set(m.__all__) <= set(tarnvelde.__all__)


@pytest.mark.parametrize(
    "cls, text_signature, doc",
    [
        (
            m.DMatrix,
            None,
            "An immutable tarnvelde dataset: features plus labels, weights, margins,\n"
            "groups and feature types. Build a changed copy with `with_info`.",
        ),
        (m.Params, "(params)", "Validated training parameters."),
        (m.Booster, None, "A trained model, shared read-only."),
        (m.CompactModel, None, "A tree ensemble in the bit-packed compact layout."),
        (m.GpuModel, None,
         "A model laid out for GPU batch prediction, on Metal or through the\n"
         'portable GPU backend (`device="gpu"`).'),
        (m.SplitConformal, None,
         "Split-conformal intervals `[f(x) - Q, f(x) + Q]` around a single-output\nmodel."),
        (m.ConformalizedQuantile, None,
         "Conformalized quantile regression: a band `[q_lo(x), q_hi(x)]` adjusted\nto `[q_lo(x) - Q, q_hi(x) + Q]`."),
        (m.BoulevardInference, None, "The leaf-kernel variance machinery of one Boulevard model."),
        (m.TermShape, None, "One term's shape function."),
        (m.EbmInference, None, "The Boulevard EBM's variance machinery: bands on its shape functions."),
        (m.OrderedTargetEncoder, "(*, prior_weight, prior, permutations, seed, target)",
         "An unfitted ordered target-statistics encoder."),
        (m.FittedTargetEncoder, None, "Fitted ordered target statistics over a whole training matrix."),
    ],
)
def test_class_metadata(cls, text_signature, doc):
    assert cls.__text_signature__ == text_signature
    assert cls.__doc__ == doc
    assert cls.__module__ == "tarnvelde._tarnvelde"
    with pytest.raises(TypeError):

        class Sub(cls):  # noqa: F841
            pass

    with pytest.raises(TypeError):
        cls.extra = 1


@pytest.mark.parametrize(
    "member, signature, doc",
    [
        (m.DMatrix.dense, "(data, missing, info)",
         "A dense matrix from a C-contiguous `(rows, features)` array, where\n"
         "values equal to `missing` (any NaN when `missing` is NaN) are absent."),
        (m.DMatrix.csr, "(csr, n_cols, info)",
         "A sparse matrix from CSR arrays; absent entries are missing."),
        (m.DMatrix.with_info, "($self, info)",
         "A copy with the fields present in `info` replaced, sharing this\n"
         "matrix's feature values (so only the metadata is copied)."),
        (m.DMatrix.select_rows, "($self, rows)",
         "The rows `rows`, in that order, with their metadata (query groups\n"
         "only when `rows` lists whole groups, each in row order)."),
        (m.TermShape.cell, "($self, x)", "The flat index into `values` of the cell holding `x`."),
        (m.TermShape.value, "($self, x)", None),
        (m.EbmInference.fit, "(booster, train, holdout, noise_variance, landmarks, seed)",
         "As `BoulevardInference.fit`, for a Boulevard EBM."),
        (m.EbmInference.term_bands, "($self, term, alpha)", None),
        (m.Params.to_dict, "($self)",
         "Every setting under its canonical XGBoost name, as\n"
         "`TrainingParams::to_xgboost` gives it."),
    ],
)
def test_method_docstrings(member, signature, doc):
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc


FUNCTION_METADATA = {
    "shape_functions": ("(booster)", "The intercept and every term's shape function of the EBM `booster`."),
    "honest_refit": ("(booster, values)", "Refits every leaf of the Boulevard model `booster` on the labelled rows\n"
                     "`values`, keeping its tree structures."),
    "train": ("(request)", "Trains a model; returns it with the best score (with early stopping).\n"
              "The evaluation history reaches Python through `on_round`."),
    "cv": ("(request)", "Cross-validates as `request` describes; returns the history."),
    "cv_refit": ("(request)", "Cross-validates as `request` describes, then retrains on every row for\n"
                 "the chosen round count: `(history, booster, rounds, the encoder fitted\n"
                 "on every row with target_stats)`."),
    "k_fold": ("(n_rows, nfold, seed)", "Shuffled k-fold splits of `n_rows` rows."),
    "forward_chaining": ("(n_rows, n_splits, gap)",
                         "Forward-chaining (expanding-window) splits of `n_rows` time-ordered rows,\n"
                         "purging `gap` rows before each test block."),
    "purged_forward": ("(decision_at, label_end, validation_fraction, blocks, min_train)",
                       "Forward folds over timestamped rows, purging every training row whose\n"
                       "label window reaches into its fold's test block."),
}


@pytest.mark.parametrize("name", sorted(FUNCTION_METADATA))
def test_function_metadata(name):
    fn = getattr(m, name)
    assert (fn.__text_signature__, fn.__doc__) == FUNCTION_METADATA[name]
    assert fn.__module__ == "tarnvelde._tarnvelde" and fn.__name__ == name


def test_property_docstrings():
    assert m.DMatrix.group.__doc__ == "Query-group sizes, if any."
    assert m.DMatrix.categorical.__doc__ == "Indices of the categorical columns."
    assert m.DMatrix.label.__doc__ is None


def test_dmatrix_is_not_instantiable():
    with pytest.raises(TypeError):
        m.DMatrix()


def test_fork_hook_metadata(py):
    # The hook is reachable only through os.register_at_fork: catch it there.
    r = py(
        """
        import os
        hooks = []
        register = os.register_at_fork
        def catching(**kw):
            hooks.append(kw["after_in_child"])
            register(**kw)
        os.register_at_fork = catching
        import tarnvelde._tarnvelde as m
        (hook,) = hooks
        print(repr((hook.__name__, hook.__module__, hook.__text_signature__, hook.__doc__)))
        """,
        hooks=False,
    )
    assert r.returncode == 0, r.stderr
    assert eval(r.stdout) == (
        "after_fork", "tarnvelde._tarnvelde", "()",
        "`os.register_at_fork`'s `after_in_child` hook: a forked child moves to\na slot of its own.",
    )


def test_fork_hook_runs_once_per_registration(py):
    # The hook advances the generation in the child; executing the module a
    # second time registers it again, so a later fork advances it twice.
    r = py(
        """
        import os, sys
        import tarnvelde._tarnvelde as m

        def child_generation(mod):
            rfd, wfd = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.write(wfd, str(mod._test_advance_fork_generation(0)).encode())
                os._exit(0)
            os.close(wfd)
            out = os.read(rfd, 100).decode()
            os.waitpid(pid, 0)
            return out

        print(child_generation(m))
        del sys.modules['tarnvelde._tarnvelde']
        import tarnvelde._tarnvelde as m2
        print(m2.DMatrix is m.DMatrix, m2.__all__ == m.__all__)
        print(child_generation(m2))
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "True", "True", "2"]
