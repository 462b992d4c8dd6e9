#!/usr/bin/python3
"""Trains the person-matting network on teacher-labelled composites.

  /usr/bin/python3 tools/train/train.py [--work DIR] [--minutes 60] [--threads 8]

Resumable: the run folder (WORK/run) keeps ckpt.pt; starting again with the
same arguments continues where it stopped (the learning-rate schedule is a
function of training time spent, which the checkpoint carries). Every
checkpoint also exports the folded half-precision manifest
WORK/run/person_latest.vqm. Progress line: step, loss, images/s, ETA,
and from time to time IoU on the held-out people.
"""
import argparse
import math
import os
import shutil
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "model"))
import dataset  # noqa: E402
import workdir  # noqa: E402
import manifest  # noqa: E402
import reference  # noqa: E402


class Frames(torch.utils.data.IterableDataset):
    def __init__(self, work, seed, mosaic, photo_weight, scene_weight, harder=False, edge_labels=None,
                 mines=None, negatives=0.0, backlit=0.0, neg_panels=0.0, labels="selfie", closeups=0.0,
                 plain=0.0, pairs=False, view_shift=4.0, view_zoom=0.05):
        self.work, self.seed = work, seed
        self.view_shift, self.view_zoom = view_shift, view_zoom
        self.labels, self.closeups, self.plain, self.pairs = labels, closeups, plain, pairs
        self.mines, self.negatives, self.backlit, self.neg_panels = mines, negatives, backlit, neg_panels
        self.mosaic, self.photo_weight, self.scene_weight = mosaic, photo_weight, scene_weight
        self.harder = harder
        self.edge_labels = edge_labels
        self.start = 0

    def __iter__(self):
        import cv2
        cv2.setNumThreads(1)
        info = torch.utils.data.get_worker_info()
        wid, nw = (info.id, info.num_workers) if info else (0, 1)
        bank = dataset.Bank(self.work, self.mines) if self.mines is not None else None
        comp = dataset.Composer(self.work, seed=self.seed, mosaic=self.mosaic,
                                photo_weight=self.photo_weight, scene_weight=self.scene_weight,
                                harder=self.harder, edge_labels=self.edge_labels,
                                bank=bank, negatives=self.negatives, backlit=self.backlit,
                                neg_panels=self.neg_panels, labels=self.labels, closeups=self.closeups,
                                plain=self.plain)
        i = self.start + wid
        while True:
            if self.pairs:
                ia, la, ib, lb, theta = comp.frame_pair(i, self.view_shift, self.view_zoom)
                yield (torch.from_numpy(np.stack([ia, ib])), torch.from_numpy(np.stack([la, lb])),
                       torch.from_numpy(theta))
            else:
                img, lab = comp.frame(i)
                yield torch.from_numpy(img), torch.from_numpy(lab)
            i += nw


def soft_iou_loss(logit, target):
    p = torch.sigmoid(logit)
    inter = (p * target).sum((1, 2, 3))
    union = (p + target - p * target).sum((1, 2, 3))
    return (1 - (inter + 1) / (union + 1)).mean()


def decided_targets(y, band):
    """Hard teacher labels (0 or 1 at the teacher's one half) everywhere but
    in a band of `band` pixels on each side of the teacher's edge, where the
    soft teacher matte stays; and that band as a 0/1 mask."""
    hard = (y >= 0.5).float()
    if band <= 0:
        return y, torch.zeros_like(y)
    k = 2 * band + 1
    grown = F.max_pool2d(hard, k, 1, band)
    shrunk = -F.max_pool2d(-hard, k, 1, band)
    edge = (grown - shrunk).clamp(0, 1)
    return edge * y + (1 - edge) * hard, edge


def undecided_penalty(logit, edge):
    """Mean of 4 p (1 - p) away from the edge band: 1 for a matte of one
    half, 0 for a decided one."""
    p = torch.sigmoid(logit)
    keep = 1 - edge
    return (4 * p * (1 - p) * keep).sum() / keep.sum().clamp(min=1)


def consistency_loss(logit, theta, form="mse"):
    """Disagreement of the two views of each frame (pairs in consecutive
    rows of the batch), where both see the same place, the second view
    brought onto the first by theta. "mse": the mean squared difference of
    the two mattes (its pull fades where a matte is near 0 or 1); "kl": the
    two-way KL divergence of the two views' person probabilities, each
    pulled towards the other as it stands (a pull of p_a - p_b on each
    logit, however sure the matte is)."""
    za, zb = logit[0::2], logit[1::2]
    grid = F.affine_grid(theta, list(za.shape), align_corners=False)
    zbw = F.grid_sample(zb, grid, mode="bilinear", padding_mode="border", align_corners=False)
    valid = (grid.abs() <= 1).all(-1).unsqueeze(1).float()
    pa, pb = torch.sigmoid(za), torch.sigmoid(zbw)
    if form == "kl":
        def kl(p, z):   # KL(p || sigmoid(z)) per pixel, p held fixed
            p = p.detach().clamp(1e-6, 1 - 1e-6)
            return F.binary_cross_entropy_with_logits(z, p, reduction="none") + \
                p * torch.log(p) + (1 - p) * torch.log(1 - p)
        d = kl(pb, za) + kl(pa, zbw)
    else:
        d = (pa - pb) ** 2
    return (d * valid).sum() / valid.sum().clamp(min=1)


def evaluate(net, held, batch=32):
    """IoU (at 0.5) and MAE against the teacher on held-out samples: the
    mean over frames, and the mean over people (each group counted once)."""
    net.eval()
    ious, maes, groups = [], [], []
    with torch.no_grad():
        for k in range(0, len(held), batch):
            part = held[k:k + batch]
            x = torch.from_numpy(np.stack([h[1] for h in part])).permute(0, 3, 1, 2).float()
            p = net(x)[:, 0].numpy()
            for (it, _, m), pp in zip(part, p):
                t = m.astype(np.float32) / 255
                a, b = pp >= 0.5, t >= 0.5
                u = (a | b).sum()
                ious.append(1.0 if u == 0 else (a & b).sum() / u)
                maes.append(np.abs(pp - t).mean())
                groups.append(it["group"])
    net.train()
    per = [np.mean([v for v, g in zip(ious, groups) if g == grp]) for grp in sorted(set(groups))]
    return float(np.mean(ious)), float(np.mean(maes)), float(np.mean(per))


def report(tag, net, step, held, held_room):
    iou, mae, per = evaluate(net, held)
    iou_r, mae_r, _ = evaluate(net, held_room)
    print("%s step %d: held-out people IoU %.4f MAE %.4f per person %.4f | "
          "same room IoU %.4f MAE %.4f" % (tag, step, iou, mae, per, iou_r, mae_r), flush=True)


def export(net, path):
    ent = net.export_entries()
    # Round to half and check the range the engine can hold.
    for n, (dims, v) in ent.items():
        ent[n] = (dims, np.asarray(v, np.float32).astype(np.float16).astype(np.float32))
    reference.check_half_range(ent)
    tmp = path + ".tmp"
    manifest.write_manifest(tmp, ent, dtype="f16")
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default=workdir.default())
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=4e-3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--run", default="run", help="run folder inside the work folder")
    ap.add_argument("--init", help="start from the model of this checkpoint (fresh optimiser and schedule)")
    ap.add_argument("--mosaic", type=float, default=0.0, help="share of frames made of several scenes")
    ap.add_argument("--photo-weight", type=float, default=1.0,
                    help="sampling weight of whole photographs against clip frames and crops")
    ap.add_argument("--scene-weight", type=float, default=1.0,
                    help="further weight of photos of groups and of people far from the camera")
    ap.add_argument("--harder", action="store_true",
                    help="cluttered rooms, distractor objects, people cut at the edges, webcam degradations")
    ap.add_argument("--hard-band", type=int, default=0,
                    help="train on hard teacher labels except within this many pixels of the teacher's edge")
    ap.add_argument("--undecided-weight", type=float, default=0.0,
                    help="weight of the penalty on undecided matte values away from edges")
    ap.add_argument("--edge-labels", metavar="DIR",
                    help="folder of refined training labels (refine_edges.py): used where it has one "
                         "for a sample, the teacher's label otherwise")
    ap.add_argument("--bank", action="store_true",
                    help="draw person-free pictures of bank.py's bank (backgrounds and whole frames)")
    ap.add_argument("--mine", default="",
                    help="comma-separated mining tags (bank.py mine --tag) whose hard negatives are drawn more often")
    ap.add_argument("--negatives", type=float, default=0.0,
                    help="share of frames that are a bank picture with a zero target (half with people in front)")
    ap.add_argument("--backlit", type=float, default=0.0,
                    help="share of frames with a person at call framing in front of a bright window or wall")
    ap.add_argument("--neg-panels", type=float, default=0.0,
                    help="share of the bank frames made of two or three pictures side by side")
    ap.add_argument("--labels", default="selfie", choices=dataset.LABELS,
                    help="training labels: the selfie teacher's, the video-matting teacher's (label_rvm.py), "
                         "or the two joined (dataset.join_labels)")
    ap.add_argument("--closeups", type=float, default=0.0,
                    help="share of frames zoomed in on a person's head, down to a face filling the frame")
    ap.add_argument("--plain", type=float, default=0.0,
                    help="share of recoloured garments in one saturated or flat colour")
    ap.add_argument("--consistency", type=float, default=0.0,
                    help="weight of the disagreement of two slightly moved views of each frame "
                         "(each frame is then seen twice: --batch counts both views)")
    ap.add_argument("--consistency-form", default="mse", choices=("mse", "kl"),
                    help="how the two views' disagreement is measured (see consistency_loss)")
    ap.add_argument("--view-shift", type=float, default=4.0,
                    help="largest shift (pixels of the camera frame) between the two views")
    ap.add_argument("--view-zoom", type=float, default=0.05, help="largest zoom between the two views")
    ap.add_argument("--keep", action="store_true",
                    help="also keep every checkpoint as ckpt_STEP.pt (for averaging the end of a run)")
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    run = os.path.join(args.work, args.run)
    os.makedirs(run, exist_ok=True)
    ckpt_path = os.path.join(run, "ckpt.pt")

    net = reference.MattingNet(train_bn=True)
    print("channels-last layers:", net.use_fast_formats(), flush=True)
    decay, no_decay = [], []
    for n, p in net.named_parameters():
        (no_decay if p.dim() == 1 else decay).append(p)
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 1e-4},
                             {"params": no_decay, "weight_decay": 0.0}], lr=args.lr)
    step, spent, images = 0, 0.0, 0
    if os.path.exists(ckpt_path):
        ck = torch.load(ckpt_path)
        net.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step, spent, images = ck["step"], ck["spent"], ck["images"]
        print("resumed at step %d, %.1f min spent" % (step, spent / 60), flush=True)
    elif args.init:
        net.load_state_dict(torch.load(args.init)["model"])
        print("starting from the model of", args.init, flush=True)
    total = args.minutes * 60.0

    held = dataset.held_out(args.work, ("test",))
    held_room = dataset.held_out(args.work, ("test-same-room",))
    if args.edge_labels:
        if not os.path.isdir(args.edge_labels):
            raise SystemExit("--edge-labels: no folder %s" % args.edge_labels)
        have = dataset.edge_label_ids(args.edge_labels)
        train_ids = [it["id"] for it in dataset.load_index(args.work)["samples"] if it["split"] == "train"]
        print("edge labels: %d of %d training samples refined (%s)" %
              (sum(i in have for i in train_ids), len(train_ids), args.edge_labels), flush=True)
    mines = None
    if args.bank or args.mine:
        mines = [t for t in args.mine.split(",") if t]
        bank = dataset.Bank(args.work, mines)
        print("bank: %d person-free pictures, %d with hard-negative regions (%s)" %
              (len(bank), bank.n_hard, ",".join(mines) or "none mined"), flush=True)
    pairs = args.consistency > 0
    data = Frames(args.work, args.seed, args.mosaic, args.photo_weight, args.scene_weight, args.harder,
                  args.edge_labels, mines, args.negatives, args.backlit, args.neg_panels, args.labels,
                  args.closeups, args.plain, pairs, args.view_shift, args.view_zoom)
    # A resumed run goes on from the frame it had reached (a pair is one frame).
    data.start = images // 2 if pairs else images
    loader = torch.utils.data.DataLoader(data, batch_size=args.batch // 2 if pairs else args.batch,
                                         num_workers=args.workers, prefetch_factor=4, persistent_workers=True)
    net.train()
    t_last = time.time()
    t_ckpt = time.time()
    t_eval = time.time()
    loss_avg = None
    rate = None
    cons_avg = None
    for batch in loader:
        if spent >= total:
            break
        if pairs:
            img, lab, theta = batch
            img = img.flatten(0, 1)
            lab = lab.flatten(0, 1)
        else:
            img, lab = batch
        frac = spent / total
        warm = min(1.0, (step + 1) / 300.0)
        lr = args.lr * warm * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        x = img.permute(0, 3, 1, 2).float().contiguous()
        y = lab.unsqueeze(1)
        logit = net(x, output="logit")
        y, edge = decided_targets(y, args.hard_band)
        loss = F.binary_cross_entropy_with_logits(logit, y) + 0.5 * soft_iou_loss(logit, y)
        if args.undecided_weight > 0:
            loss = loss + args.undecided_weight * undecided_penalty(logit, edge)
        if pairs:
            cons = consistency_loss(logit, theta, args.consistency_form)
            loss = loss + args.consistency * cons
            cv = float(cons)
            cons_avg = cv if cons_avg is None else 0.98 * cons_avg + 0.02 * cv
        opt.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        step += 1
        images += img.shape[0]
        now = time.time()
        dt = now - t_last
        t_last = now
        spent += dt
        lv = float(loss)
        loss_avg = lv if loss_avg is None else 0.98 * loss_avg + 0.02 * lv
        r = img.shape[0] / max(dt, 1e-6)
        rate = r if rate is None else 0.95 * rate + 0.05 * r
        if step % 50 == 0:
            eta = max(0.0, total - spent)
            print("step %d loss %.4f%s lr %.2e %.1f img/s ETA %dm%02ds" %
                  (step, loss_avg, " (views disagree %.4f)" % cons_avg if pairs else "", lr, rate,
                   eta // 60, eta % 60), flush=True)
        if now - t_eval > 600 or spent >= total:
            report("eval", net, step, held, held_room)
            t_eval = time.time()
            t_last += t_eval - now   # evaluation time is not training time
        if time.time() - t_ckpt > 180:
            torch.save(dict(model=net.state_dict(), opt=opt.state_dict(), step=step, spent=spent,
                            images=images), ckpt_path + ".tmp")
            os.replace(ckpt_path + ".tmp", ckpt_path)
            if args.keep:
                shutil.copyfile(ckpt_path, os.path.join(run, "ckpt_%06d.pt" % step))
            export(net, os.path.join(run, "person_latest.vqm"))
            t_ckpt = time.time()
            t_last = t_ckpt
    torch.save(dict(model=net.state_dict(), opt=opt.state_dict(), step=step, spent=spent,
                    images=images), ckpt_path)
    net.eval()
    export(net, os.path.join(run, "person_final.vqm"))
    report("final", net, step, held, held_room)
    print("done", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
