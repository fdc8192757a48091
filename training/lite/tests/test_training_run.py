"""Where a training run starts: its own saved state first, then a model file's weights, else scratch."""

from argparse import Namespace

import numpy as np
import torch

from lite import newdrv8
from lite.train import make_network, start_run, write_model


def run_args(work, start_from=None, start_step=0):
    return Namespace(work=str(work), lr=1e-3, start_from=start_from and str(start_from), start_step=start_step)


def weights_of(net):
    return {name: tensor.detach().clone() for name, tensor in net.state_dict().items()}


def test_a_fresh_run_takes_a_model_files_weights_and_step_and_a_saved_state_wins(tmp_path):
    donor = make_network()
    with torch.no_grad():
        for tensor in donor.parameters():
            tensor.add_(torch.randn_like(tensor) * 0.05)
    model_path = tmp_path / "donor.newdrv8"
    write_model(donor, model_path)
    stored = newdrv8.read_model(model_path.read_bytes()).weights

    net, _, run = start_run(run_args(tmp_path / "a", model_path, 10000))
    assert run.step == 10000
    for name, values in net.export_weights().items():
        np.testing.assert_array_equal(values, stored[name], err_msg=name)

    # Trained on and saved, the run resumes from its own state, not from the model file again.
    with torch.no_grad():
        net.output_dense.bias.add_(1.0)
    run.step += 5
    run.save()
    saved = weights_of(net)
    resumed, _, run = start_run(run_args(tmp_path / "a", model_path, 10000))
    assert run.step == 10005
    for name, tensor in weights_of(resumed).items():
        torch.testing.assert_close(tensor, saved[name], rtol=0, atol=0)

    # Without a model file a run starts from scratch.
    scratch, _, run = start_run(run_args(tmp_path / "b"))
    assert run.step == 0
    for name, tensor in weights_of(scratch).items():
        torch.testing.assert_close(tensor, weights_of(make_network())[name], rtol=0, atol=0)
